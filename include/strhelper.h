// Text helpers and the tool's message output.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#define MF_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace mf {

// Removes leading and trailing whitespace ("C" locale) in place. A null pointer is ignored.
void trim_str(char* string);
void trim_str(std::string& string);

// 1 when every character is a decimal digit (also for ""), otherwise 0.
int str_is_numeric(const char* string);

// printf-style formatting into a std::string.
std::string format_str(const char* fmt, ...) MF_PRINTF(1, 2);

// The directory part and the last component of a path, as POSIX dirname() and basename() give them.
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path);

// Prints a message on standard output and flushes it at once, so that a log on a pipe or a file
// is always up to date.
void say(const char* fmt, ...) MF_PRINTF(1, 2);

// Called by say() before it prints, so that a status line drawn on the terminal (the transfer's
// progress on standard error) can get out of the way of the message. Null for none.
void set_before_say(void (*hook)());

// Ends the run: what() is printed on standard output exactly as it stands and the exit status is 1.
class Fatal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~Fatal() override;

    // Prints what() on standard output and flushes it, the first time only. A caller that holds
    // something whose release can take long (a tty with stalled output) reports before it
    // releases and rethrows; the catch at the top then prints nothing more.
    // (Which Fatal has been reported is kept outside the object: a Fatal can be thrown when no
    // descriptor is left, and a data member would make its construction depend on one under
    // UBSan's type checks.)
    void report() const;
};

// Throws Fatal with the formatted message.
[[noreturn]] void fatal(const char* fmt, ...) MF_PRINTF(1, 2);

} // namespace mf
