// Text: trimming, digits, printf-style formatting, path parts, bytes shown safely.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace mf {

// Removes leading and trailing whitespace ("C" locale) in place. A null pointer is ignored.
void trim_str(char *string);
void trim_str(std::string &string);

// 1 when every character is a decimal digit (also for ""), otherwise 0.
int str_is_numeric(const char *string);

// printf-style formatting into a std::string.
[[gnu::format(printf, 1, 2)]] std::string format_str(const char *fmt, ...);
// The same with the arguments as a va_list.
std::string vformat_str(const char *fmt, va_list args);

// The directory part and the last component of a path, as POSIX dirname() and basename() give them.
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path);

// `text` with every byte that is not printable ASCII shown as "\xNN", and "\" as "\\": a name
// any process may choose, shown this way, can send no control sequence to a terminal.
std::string printable(std::string_view text);

} // namespace mf
