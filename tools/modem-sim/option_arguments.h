// Reading the arguments of modem-sim's options: whole numbers in a range, fractions, lists of
// block numbers, one of a few words, and ANSWER text with C escapes. Every error is a UsageError
// whose message names the option and quotes what was given.
#pragma once

#include "sim_error.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace mf::sim {

// Decodes the C escapes \r \n \t \\ \xNN of an ANSWER argument. Throws UsageError.
std::string decode_escapes(std::string_view text);

// One option as the command line gives it, handed to the option's action: the argument ("" for an
// option without one) and readers for the kinds of argument.
class Given {
  public:
    // `name` without the leading "--".
    Given(std::string_view name, const char *text) : text(text), option_("--" + std::string(name)) {}

    const char *const text;
    // Set by --help and --version: printed instead of running a session.
    std::optional<std::string> reply;

    // Throws the UsageError "--name: expected WHAT, got "GOT"".
    [[noreturn]] void expected(std::string_view what, std::string_view got) const;

    // A whole decimal number in [low, high]: the argument, or a part of it.
    long whole(long low, long high) const { return whole(text, low, high); }
    long whole(const std::string &part, long low, long high) const;
    // A number from 0 to 1.
    double fraction() const;
    // Block numbers separated by commas, each from 1 (the first block of the transfer); an empty
    // item is an error, a comma at the end is not.
    std::set<long> blocks() const;
    // One of a few words; `listed` names them for the message.
    template <class Value>
    Value choice(std::initializer_list<std::pair<std::string_view, Value>> words,
                 std::string_view listed) const
    {
        const auto found =
            std::find_if(words.begin(), words.end(), [this](const auto &word) { return word.first == text; });
        if (found == words.end()) {
            expected(listed, text);
        }
        return found->second;
    }
    // One word of printable ASCII (no space), 1 to `longest` characters.
    std::string word(std::size_t longest) const;
    // An ANSWER: raw bytes written with escapes.
    std::string answer() const { return decode_escapes(text); }

  private:
    const std::string option_;
};

} // namespace mf::sim
