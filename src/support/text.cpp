/*
 * String helpers that trim, test for digits, format, split paths and escape bytes. They share no
 * state: the std::string trim runs on the C-string one, and format_str() on vformat_str(). The
 * character tests compare byte values, so the locale has no say in them.
 */
#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace mf {

namespace {

// Whitespace and digits of the "C" locale; bytes above 127 are neither.
bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

void trim_str(char *string)
{
    if (string == nullptr) {
        return;
    }
    const std::size_t length = std::strlen(string);
    std::size_t start = 0;
    while (start < length && is_space(static_cast<unsigned char>(string[start]))) {
        ++start;
    }
    std::size_t end = length;
    while (end > start && is_space(static_cast<unsigned char>(string[end - 1]))) {
        --end;
    }
    if (start >= end) {
        string[0] = '\0';
        return;
    }
    // The ranges can overlap, hence memmove: "  ab " has start 2 and end 4, so two bytes move to
    // the front.
    std::memmove(string, string + start, end - start);
    string[end - start] = '\0';
}

void trim_str(std::string &string)
{
    // An embedded NUL ends the text here: whatever follows it is cut off by the resize.
    trim_str(string.data());
    string.resize(std::strlen(string.c_str()));
}

// An empty string yields 1, so a caller that needs a digit checks for that first.
int str_is_numeric(const char *string)
{
    for (; *string != '\0'; ++string) {
        if (!is_digit(static_cast<unsigned char>(*string))) {
            return 0;
        }
    }
    return 1;
}

std::string vformat_str(const char *fmt, va_list args)
{
    va_list copy;
    // Measuring uses up a va_list, and the second pass needs `args` intact.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    return text;
}

std::string format_str(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = vformat_str(fmt, args);
    va_end(args);
    return text;
}

std::string path_dirname(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    // "a//b" leaves "a/", trimmed below to "a"; "/usr" leaves nothing, which means the root.
    path = path.substr(0, slash);
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path.empty() ? "/" : std::string(path);
}

std::string path_basename(std::string_view path)
{
    if (path.empty()) {
        return ".";
    }
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return "/";
    }
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string printable(std::string_view text)
{
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Doubled, so that a literal "\x1b" in the text differs from an escaped ESC byte.
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    return shown;
}

} // namespace mf
