/*
 * Turns the text of one command-line option into a checked value, or throws a UsageError. The
 * numeric and word readers test the whole text and leave a rejected value to expected(), which
 * adds the option's name. The block list goes item by item through the same range check as a
 * single number. Escape decoding is a free function that knows no option, so its messages quote
 * only the text.
 */
#include "option_arguments.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace mf::sim {

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit; 'b' gives 'b' - 'a' + 10 = 11.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

void Given::expected(std::string_view what, std::string_view got) const
{
    throw UsageError(option_ + ": expected " + std::string(what) + ", got \"" + std::string(got) + "\"");
}

long Given::whole(const std::string &part, long low, long high) const
{
    // strtol reports overflow through errno but never clears it, so an old error would reject a
    // good number.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(part.c_str(), &end, 10);
    // end == part.c_str() catches text without digits, *end catches a tail as in "12x".
    if (errno != 0 || end == part.c_str() || *end != '\0' || value < low || value > high) {
        expected("a whole number from " + std::to_string(low) + " to " + std::to_string(high), part);
    }
    return value;
}

double Given::fraction() const
{
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    // Written as a negated range so that NaN, which fails every comparison, is rejected too.
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0.0 && value <= 1.0)) {
        expected("a fraction from 0 to 1", text);
    }
    return value;
}

std::set<long> Given::blocks() const
{
    std::set<long> numbers;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Without a comma the count is npos and substr takes the rest. "3,1,3," gives {1, 3},
        // while the empty item in "1,,2" fails in whole().
        numbers.insert(whole(std::string(rest.substr(0, comma)), 1, 1L << 30));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (numbers.empty()) {
        throw UsageError(option_ + ": expected a comma-separated list of block numbers");
    }
    return numbers;
}

std::string Given::word(std::size_t longest) const
{
    const std::string_view word(text);
    // Both bounds are needed: bytes above 127 are negative where char is signed and large where it
    // is not.
    if (word.empty() || word.size() > longest ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c < 127; })) {
        expected("1 to " + std::to_string(longest) + " printable ASCII characters without spaces", word);
    }
    return std::string(word);
}

std::string decode_escapes(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash, which must exist before the switch reads
        // it.
        if (++i == text.size()) {
            throw UsageError("a lone backslash ends \"" + std::string(text) + "\" (write \\\\ for one)");
        }
        switch (text[i]) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            // A missing digit and a wrong one both become -1, so text[] is never read past the
            // end.
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                throw UsageError("\\x needs two hex digits in \"" + std::string(text) + "\"");
            }
            // "\x41" gives 4 * 16 + 1 = 65, 'A'. The two digits are skipped here, the x by the
            // loop's own step.
            out += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            throw UsageError(std::string("unknown escape \\") + text[i] + " in \"" + std::string(text) +
                             "\" (known: \\r \\n \\t \\\\ \\xNN)");
        }
    }
    return out;
}

} // namespace mf::sim
