// modem-sim's command line read in process: what each option sets, the exact message for each
// unusable argument, --help and --version, the help's layout, and the decoding of ANSWER escapes.
#include "option_arguments.h"
#include "sim_options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace mf::sim {
namespace {

// Parses `arguments` as the command line after the program name.
CommandLine parse(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "modem-sim");
    std::vector<char *> argv;
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(arguments.size()), argv.data());
}

// The message of the UsageError that `arguments` cause, or "(accepted)".
std::string rejection(const std::vector<std::string> &arguments)
{
    try {
        parse(arguments);
    } catch (const UsageError &error) {
        return error.what();
    }
    return "(accepted)";
}

std::string joined(const std::vector<std::string> &arguments)
{
    std::string text;
    for (const std::string &argument : arguments) {
        text += (text.empty() ? "" : " ") + ("'" + argument + "'");
    }
    return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// An option as the help lists it ("  --name ARG  help"), with the two the help describes in a
// heading or beside another option.
struct Listed {
    std::string name;
    bool takes_argument;
};

std::vector<Listed> listed_options()
{
    std::vector<Listed> options = {{"--seed", true}, {"--delay-ack-ms", true}};
    for (const std::string &line : lines_of(usage_text())) {
        if (line.rfind("  --", 0) == 0) {
            const std::size_t name_end = line.find(' ', 4);
            options.push_back({line.substr(2, name_end - 2), name_end < line.find("  ", 4)});
        }
    }
    return options;
}

// What `message` says an argument should be, after "<option>: expected ", up to ", got".
std::string expectation(const std::string &message)
{
    const std::size_t start = message.find(": expected ");
    const std::size_t end = message.rfind(", got ");
    if (start == std::string::npos) {
        return "";
    }
    return message.substr(start + 11, end == std::string::npos ? std::string::npos : end - start - 11);
}

// The range "a whole number from LOW to HIGH" of `expected`, if it is one.
std::optional<std::pair<long long, long long>> whole_range(const std::string &expected)
{
    long long low = 0;
    long long high = 0;
    if (std::sscanf(expected.c_str(), "a whole number from %lld to %lld", &low, &high) == 2) {
        return std::pair{low, high};
    }
    return std::nullopt;
}

// The words of "w1, w2 or w3".
std::vector<std::string> choices(const std::string &expected)
{
    std::vector<std::string> words;
    std::string rest = expected;
    for (std::size_t at; (at = rest.find_first_of(", ")) != std::string::npos;) {
        if (at > 0 && rest.substr(0, at) != "or") {
            words.push_back(rest.substr(0, at));
        }
        rest.erase(0, at + 1);
    }
    if (!rest.empty()) {
        words.push_back(rest);
    }
    return words;
}

// An argument `option` accepts that is not its default, found from what its message asks for.
std::string some_argument(const std::string &option)
{
    const std::string probe = "?";
    const std::string refused = rejection({option, probe});
    if (refused == "(accepted)") {
        return probe; // any text: a path or an answer
    }
    const std::string expected = expectation(refused);
    if (const auto range = whole_range(expected)) {
        return std::to_string(range->second);
    }
    if (expected == "a whole number") {
        return "0";
    }
    if (expected == "a fraction from 0 to 1") {
        return "1";
    }
    if (expected == "N:MS") {
        return "1:0";
    }
    return choices(expected).back(); // the first is the default where there is one
}

TEST(SimOptions, NoOptionsMeansTheDefaults)
{
    const CommandLine command = parse({});
    EXPECT_FALSE(command.text.has_value());
    EXPECT_TRUE(command.options == Options{});
}

// Every option is known to the parser, changes the options from their defaults, and changes
// something no other option changes; --name=ARG is --name ARG.
TEST(SimOptions, EveryOptionChangesSomethingOfItsOwn)
{
    std::vector<std::pair<std::string, Options>> changed;
    for (const Listed &option : listed_options()) {
        if (option.name == "--help" || option.name == "--version") {
            continue;
        }
        std::vector<std::string> arguments = {option.name};
        if (option.takes_argument) {
            arguments.push_back(some_argument(option.name));
        }
        SCOPED_TRACE(joined(arguments));
        ASSERT_EQ(rejection(arguments), "(accepted)");
        const CommandLine command = parse(arguments);
        EXPECT_FALSE(command.text.has_value());
        EXPECT_FALSE(command.options == Options{});
        if (option.takes_argument) {
            EXPECT_TRUE(parse({option.name + "=" + arguments[1]}).options == command.options);
        }
        for (const auto &[other, options] : changed) {
            EXPECT_FALSE(options == command.options) << "the same as " << other;
        }
        changed.emplace_back(joined(arguments), command.options);
    }
    EXPECT_GE(changed.size(), 40u);
}

// A whole number is taken whole, a leading "+" allowed, from the lower to the upper end of its
// range (both ends count, and differ); anything else is refused with the option's range.
TEST(SimOptions, WholeNumbersOutsideTheirRangeAreRefused)
{
    std::size_t ranged = 0;
    for (const Listed &option : listed_options()) {
        if (!option.takes_argument) {
            continue;
        }
        const std::string message = rejection({option.name, "x"});
        const auto range = whole_range(expectation(message));
        if (!range) {
            continue;
        }
        ++ranged;
        SCOPED_TRACE(option.name);
        const auto [low, high] = *range;
        const std::string low_text = std::to_string(low);
        const std::string high_text = std::to_string(high);
        ASSERT_EQ(rejection({option.name, low_text}), "(accepted)");
        ASSERT_EQ(rejection({option.name, high_text}), "(accepted)");
        EXPECT_FALSE(parse({option.name, low_text}).options == parse({option.name, high_text}).options);
        EXPECT_TRUE(parse({option.name, "+" + high_text}).options == parse({option.name, high_text}).options);
        const std::string prefix = message.substr(0, message.rfind("\"x\""));
        for (const std::string &refused :
             {std::to_string(low - 1), std::to_string(high + 1), std::string("fast"), high_text + "x",
              std::string("99999999999999999999")}) {
            EXPECT_EQ(rejection({option.name, refused}), prefix + "\"" + refused + "\"");
        }
        // Nothing is no number, or, for a list of blocks, no list.
        const bool list = rejection({option.name, low_text + "," + high_text}) == "(accepted)";
        EXPECT_EQ(rejection({option.name, ""}),
                  list ? option.name + ": expected a comma-separated list of block numbers"
                       : prefix + "\"\"");
    }
    EXPECT_GE(ranged, 10u);
}

// A rate is a fraction from 0 (no fault, the default) to 1, in any form strtod reads.
TEST(SimOptions, RatesAreFractionsFrom0To1)
{
    std::size_t rates = 0;
    for (const Listed &option : listed_options()) {
        if (!option.takes_argument ||
            expectation(rejection({option.name, "x"})) != "a fraction from 0 to 1") {
            continue;
        }
        ++rates;
        SCOPED_TRACE(option.name);
        EXPECT_TRUE(parse({option.name, "0"}).options == Options{});
        EXPECT_FALSE(parse({option.name, "1"}).options == Options{});
        EXPECT_TRUE(parse({option.name, "1e-1"}).options == parse({option.name, "0.1"}).options);
        EXPECT_FALSE(parse({option.name, "0.1"}).options == parse({option.name, "0.5"}).options);
        for (const std::string refused : {"1.5", "nan", ".", "-0.1", "1e3", "0.5x"}) {
            EXPECT_EQ(rejection({option.name, refused}),
                      option.name + ": expected a fraction from 0 to 1, got \"" + refused + "\"");
        }
    }
    EXPECT_EQ(rates, 5u);
}

// A word from a list: each listed word is taken and means something of its own; any other word,
// the empty one and a listed word in capitals are refused with the list.
TEST(SimOptions, ChoicesTakeOnlyTheirWords)
{
    std::size_t lists = 0;
    for (const Listed &option : listed_options()) {
        if (!option.takes_argument) {
            continue;
        }
        const std::string message = rejection({option.name, "later"});
        const std::string expected = expectation(message);
        if (expected.find(" or ") == std::string::npos) {
            continue;
        }
        ++lists;
        SCOPED_TRACE(option.name);
        EXPECT_EQ(message.rfind(option.name + ": expected ", 0), 0u);
        const std::string got = ", got \"later\"";
        EXPECT_EQ(message.substr(message.size() - got.size()), got);
        std::vector<Options> meanings;
        for (std::string word : choices(expected)) {
            if (word.size() > 2 && word.substr(word.size() - 2) == ":N") {
                word.replace(word.size() - 1, 1, "0"); // transfer:N is transfer:<number>
            }
            ASSERT_EQ(rejection({option.name, word}), "(accepted)") << word;
            const Options options = parse({option.name, word}).options;
            for (const Options &other : meanings) {
                EXPECT_FALSE(other == options) << word;
            }
            meanings.push_back(options);
            std::string capitals = word;
            std::transform(capitals.begin(), capitals.end(), capitals.begin(), ::toupper);
            EXPECT_EQ(rejection({option.name, capitals}),
                      option.name + ": expected " + expected + ", got \"" + capitals + "\"");
        }
        EXPECT_EQ(rejection({option.name, ""}), option.name + ": expected " + expected + ", got \"\"");
    }
    EXPECT_EQ(lists, 3u); // --start, --usb, --hangup
}

// An ANSWER (and --unsolicited's TEXT) is sent as its escapes decode; an empty one (silence) is an
// answer too.
TEST(SimOptions, AnswersAreDecoded)
{
    std::size_t answers = 0;
    for (const std::string &line : lines_of(usage_text())) {
        if (line.rfind("  --", 0) != 0 ||
            (line.find(" ANSWER ") == std::string::npos && line.find(" TEXT ") == std::string::npos)) {
            continue;
        }
        ++answers;
        const std::string name = line.substr(2, line.find(' ', 4) - 2);
        SCOPED_TRACE(name);
        EXPECT_TRUE(parse({name, "\\r\\nX\\x41\\\\\\t"}).options ==
                    parse({name, "\\x0d\\x0aXA\\x5c\\x09"}).options);
        EXPECT_FALSE(parse({name, "\\r\\n"}).options == parse({name, "\\\\r\\\\n"}).options);
        EXPECT_FALSE(parse({name, ""}).options == Options{});
        EXPECT_FALSE(parse({name, ""}).options == parse({name, "\\r\\n"}).options);
    }
    EXPECT_EQ(answers, 6u); // --on-ati, --on-listing, --on-update, --verdict, --unsolicited, --on-ati-after
}

// What the options say together, and the forms of the command line.
TEST(SimOptions, OptionsTakenTogether)
{
    const auto same = [](const std::vector<std::string> &a, const std::vector<std::string> &b) {
        SCOPED_TRACE(joined(a) + " against " + joined(b));
        EXPECT_EQ(rejection(a), "(accepted)");
        EXPECT_TRUE(parse(a).options == parse(b).options);
    };
    // Given twice, the last one counts; a unique abbreviation is the option.
    same({"--bau", "300", "--baud", "+9600"}, {"--baud", "9600"});
    same({"--verdict", "x", "--verdict", "auto"}, {}); // "auto" is the default
    same({"--start", "none", "--start", "c"}, {});     // and so is c
    // An empty argument is an argument; "--" ends the options.
    same({"--report", ""}, {});
    same({"--echo", "--"}, {"--echo"});
    // A list of blocks is a set: order, repeats and a trailing comma do not count.
    same({"--nak-blocks", "9,1,5,1,"}, {"--nak-blocks", "1,5,9"});
    EXPECT_FALSE(parse({"--nak-blocks", "1,5,9"}).options == parse({"--nak-blocks", "1,5"}).options);
    same({"--lose-ack", "5,1"}, {"--lose-ack", "1,5"});
    // The block of transfer:N counts.
    EXPECT_FALSE(parse({"--hangup", "transfer:12"}).options == parse({"--hangup", "transfer:0"}).options);
    // --split: both numbers count.
    EXPECT_FALSE(parse({"--split", "1:0"}).options == parse({"--split", "2:0"}).options);
    EXPECT_FALSE(parse({"--split", "1:0"}).options == parse({"--split", "1:600000"}).options);
    same({"--split", "1048576:600000"}, {"--split=1048576:600000"});
    // --seed takes any 64-bit number.
    EXPECT_FALSE(parse({"--seed", "0"}).options == parse({"--seed", "18446744073709551615"}).options);
    // --sysfs-root and --usb imply --sysfs; --sysfs-root keeps its directory.
    const Options rooted = parse({"--sysfs-root", "/tmp/sys"}).options;
    EXPECT_TRUE(rooted.sysfs);
    EXPECT_TRUE(rooted.sysfs_root_given);
    EXPECT_EQ(rooted.sysfs_root, "/tmp/sys");
    same({"--sysfs", "--sysfs-root", "/tmp/sys"}, {"--sysfs-root", "/tmp/sys"});
    same({"--sysfs", "--usb", "usb-serial"}, {"--usb", "usb-serial"});
    EXPECT_TRUE(parse({"--usb", "usb-serial"}).options.sysfs);
    // cdc-acm has one port: the AT port is interface 0 whatever was asked, in either order.
    const Options acm = parse({"--at-port", "3", "--usb", "cdc-acm"}).options;
    EXPECT_EQ(acm.at_port, 0);
    same({"--usb", "cdc-acm", "--at-port", "3"}, {"--at-port", "3", "--usb", "cdc-acm"});
    EXPECT_EQ(parse({"--at-port", "3", "--usb", "usb-serial"}).options.at_port, 3);
    // --fallback keeps what --on-ati-after says (the restarted modem does not use it); an empty
    // answer after the restart is silence, not the answer before the update.
    const Options fallback = parse({"--on-ati-after", "\\r\\n2.0\\r\\n", "--fallback"}).options;
    EXPECT_TRUE(fallback.fallback);
    EXPECT_EQ(fallback.on_ati_after, "\r\n2.0\r\n");
    EXPECT_EQ(parse({"--on-ati-after", ""}).options.on_ati_after, "");
    EXPECT_FALSE(Options{}.on_ati_after.has_value());
}

// Where a USB modem is and what it is called, so that modem-sims side by side are distinct modems:
// its bus and port, its serial and its first tty number, each on its own and all together; a
// serial is one word of printable ASCII, as long as a USB string takes.
TEST(SimOptions, PlaceAndNameOfAUsbModem)
{
    struct Expected {
        int usb_bus;
        int usb_port;
        std::string serial;
        int first_tty;
    };
    const struct {
        std::vector<std::string> arguments;
        Expected expected;
    } accepted[] = {
        {{}, {0, 1, "SIM4G00001", 0}}, // the bus by the layout, port 1
        {{"--usb-bus", "5"}, {5, 1, "SIM4G00001", 0}},
        {{"--usb-port", "2"}, {0, 2, "SIM4G00001", 0}},
        {{"--serial", "SIM4G00002"}, {0, 1, "SIM4G00002", 0}},
        {{"--serial", "a-Z_0.9~!"}, {0, 1, "a-Z_0.9~!", 0}},
        {{"--serial", std::string(126, 'S')}, {0, 1, std::string(126, 'S'), 0}},
        {{"--first-tty", "4"}, {0, 1, "SIM4G00001", 4}},
        {{"--usb", "usb-serial", "--usb-bus=1", "--usb-port=3", "--serial=X2", "--first-tty=8", "--twin"},
         {1, 3, "X2", 8}},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(joined(c.arguments));
        ASSERT_EQ(rejection(c.arguments), "(accepted)");
        const Options options = parse(c.arguments).options;
        EXPECT_EQ(options.usb_bus, c.expected.usb_bus);
        EXPECT_EQ(options.usb_port, c.expected.usb_port);
        EXPECT_EQ(options.serial, c.expected.serial);
        EXPECT_EQ(options.first_tty, c.expected.first_tty);
    }
    const std::string serial = "--serial: expected 1 to 126 printable ASCII characters without spaces, got ";
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } refused[] = {
        {{"--usb-bus", "0"}, "--usb-bus: expected a whole number from 1 to 99, got \"0\""},
        {{"--usb-port", "16"}, "--usb-port: expected a whole number from 1 to 15, got \"16\""},
        {{"--first-tty", "256"}, "--first-tty: expected a whole number from 0 to 255, got \"256\""},
        {{"--serial", ""}, serial + "\"\""},
        {{"--serial", "SIM 4G"}, serial + "\"SIM 4G\""},
        {{"--serial", "SIM\t4G"}, serial + "\"SIM\t4G\""},
        {{"--serial", "SIM4G\n"}, serial + "\"SIM4G\n\""},
        {{"--serial", "SIM\x7f"}, serial + "\"SIM\x7f\""},
        {{"--serial", "\xc3\xa9"}, serial + "\"\xc3\xa9\""},
        {{"--serial", std::string(127, 'S')}, serial + "\"" + std::string(127, 'S') + "\""},
        // --usb, --usb-bus or --usb-port.
        {{"--us", "cdc-acm"}, "unknown option --us"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(joined(c.arguments));
        EXPECT_EQ(rejection(c.arguments), c.message);
    }
}

// What the rules above do not cover: unknown options, missing arguments, stray arguments, an
// abbreviation's message (it names the option in full) and the arguments with a form of their own.
TEST(SimOptions, UnusableCommandLinesAreRejectedWithTheirMessage)
{
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"--on"}, "unknown option --on"},             // --on-ati, --on-listing or --on-update
        {{"--no-power"}, "unknown option --no-power"}, // --no-power-off or --no-power-on
        {{"--sysfs=1"}, "unknown option --sysfs=1"},
        {{"--bogus", "--help"}, "unknown option --bogus"},
        {{"--report"}, "--report needs an argument"},
        {{"--echo", "--link"}, "--link needs an argument"},
        {{"extra"}, "unexpected argument \"extra\""},
        {{"--echo", "--", "--quiet"}, "unexpected argument \"--quiet\""},
        {{"-"}, "unexpected argument \"-\""},
        {{"--bau", "9600x"}, "--baud: expected a whole number from 50 to 100000000, got \"9600x\""},
        {{"--split", "3"}, "--split: expected N:MS, got \"3\""},
        {{"--split", "0:5"}, "--split: expected a whole number from 1 to 1048576, got \"0\""},
        {{"--split", "3:"}, "--split: expected a whole number from 0 to 600000, got \"\""},
        {{"--split", "3:600001"}, "--split: expected a whole number from 0 to 600000, got \"600001\""},
        {{"--nak-blocks", "1,,2"}, "--nak-blocks: expected a whole number from 1 to 1073741824, got \"\""},
        {{"--lose-ack", ",3"}, "--lose-ack: expected a whole number from 1 to 1073741824, got \"\""},
        {{"--hangup", "transfer"},
         "--hangup: expected ati, listing, update, transfer:N or verdict, got \"transfer\""},
        {{"--hangup", "transfer:x"}, "--hangup: expected a whole number from 0 to 1073741824, got \"x\""},
        {{"--hangup", "transfer:-1"}, "--hangup: expected a whole number from 0 to 1073741824, got \"-1\""},
        {{"--seed", "-1"}, "--seed: expected a whole number, got \"-1\""},
        {{"--seed", ""}, "--seed: expected a whole number, got \"\""},
        {{"--seed", "1x"}, "--seed: expected a whole number, got \"1x\""},
        {{"--seed", "18446744073709551616"}, "--seed: expected a whole number, got \"18446744073709551616\""},
        {{"--on-ati", "OK\\q"}, "unknown escape \\q in \"OK\\q\" (known: \\r \\n \\t \\\\ \\xNN)"},
        {{"--on-listing", "\\x4"}, "\\x needs two hex digits in \"\\x4\""},
        {{"--on-update", "\\"}, "a lone backslash ends \"\\\" (write \\\\ for one)"},
        {{"--verdict", "\\z"}, "unknown escape \\z in \"\\z\" (known: \\r \\n \\t \\\\ \\xNN)"},
        {{"--unsolicited", "\\xZZ"}, "\\x needs two hex digits in \"\\xZZ\""},
        {{"--on-ati-after", "\\r\\n2.0\\"}, "a lone backslash ends \"\\r\\n2.0\\\" (write \\\\ for one)"},
        {{"--on-ati-after"}, "--on-ati-after needs an argument"},
        {{"--on-ati"}, "--on-ati needs an argument"}, // not --on-ati-after without its argument
        {{"--fallback=1"}, "unknown option --fallback=1"},
        {{"--at-ready-delay", "1s"},
         "--at-ready-delay: expected a whole number from 0 to 3600000, got \"1s\""},
        {{"--at-error-after-restart", "-5"},
         "--at-error-after-restart: expected a whole number from 0 to 3600000, got \"-5\""},
        {{"--at"}, "unknown option --at"}, // --at-port, --at-ready-delay or --at-error-after-restart
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        EXPECT_EQ(rejection(c.arguments), c.message);
    }
}

// getopt keeps its place in the last command line it read; each parse must start afresh, also
// after one that failed in the middle of a group of short options.
TEST(SimOptions, EachParseStartsAfresh)
{
    EXPECT_EQ(rejection({"--echo", "-xy"}).rfind("unknown option ", 0), 0u);
    EXPECT_EQ(rejection({"--baud", "1", "--quiet"}),
              "--baud: expected a whole number from 50 to 100000000, got \"1\"");
    const CommandLine command = parse({"--quiet"});
    Options expected;
    expected.quiet = true;
    EXPECT_TRUE(command.options == expected);
}

// --help and --version end the reading: what follows them is not looked at, what comes before is.
TEST(SimOptions, HelpAndVersionAskOnlyForTheirText)
{
    const std::string help = usage_text();
    const std::string version = "modem-sim 1.0\n";
    const std::vector<std::vector<std::string>> asking_for_help = {
        {"--help"},
        {"--hel"},
        {"--help", "--bogus", "extra"},
        {"extra", "--help"},
        {"--baud", "300", "--help"},
        {"--help", "--version"},
    };
    const std::vector<std::vector<std::string>> asking_for_the_version = {
        {"--version"},
        {"--version", "--help"},
        {"--version", "--baud"},
    };
    for (const auto &[cases, text] :
         {std::pair{asking_for_help, help}, std::pair{asking_for_the_version, version}}) {
        for (const std::vector<std::string> &arguments : cases) {
            SCOPED_TRACE(joined(arguments));
            const CommandLine command = parse(arguments);
            ASSERT_TRUE(command.text.has_value());
            EXPECT_EQ(*command.text, text);
        }
    }
    EXPECT_EQ(rejection({"--baud", "x", "--help"}),
              "--baud: expected a whole number from 50 to 100000000, got \"x\"");
    EXPECT_EQ(rejection({"--help=1"}), "unknown option --help=1");
}

// The help is laid out from the option table: every option on a line of its own, its help from
// column 24 (or two spaces after a longer name), continuation lines indented to that column.
TEST(SimOptions, HelpLaysOutEveryOptionInTwoColumns)
{
    const std::string help = usage_text();
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n');
    const std::vector<std::string> lines = lines_of(help);
    EXPECT_EQ(lines.front(), "Usage: modem-sim [OPTIONS]");
    EXPECT_EQ(lines.back(),
              "Exit status: 0 when the session ran, 2 on a usage or setup error, 3 on --timeout.");
    const std::string column(24, ' ');
    std::size_t options = 0;
    bool after_option = false;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), 100u);
        EXPECT_EQ(line.find('\t'), std::string::npos);
        if (line.rfind(column, 0) == 0) {
            EXPECT_TRUE(after_option) << "a continuation line without an option above it";
            EXPECT_NE(line[24], ' ');
            continue;
        }
        after_option = line.rfind("  --", 0) == 0;
        if (!after_option) {
            continue;
        }
        ++options;
        // "  --name ARG" then the help: at column 24, or two spaces after a name that reaches it.
        const std::size_t name_end = line.find(' ', 4);
        const std::size_t gap = line.find("  ", 4);
        ASSERT_NE(gap, std::string::npos);
        const std::size_t help_at = line.find_first_not_of(' ', gap);
        EXPECT_TRUE(help_at == 24 || (gap >= 22 && help_at == gap + 2)) << "help at column " << help_at;
        // The parser knows the option, and whether the help gives it an argument.
        const std::string name = line.substr(2, name_end - 2);
        const bool takes_argument = name_end < gap;
        EXPECT_EQ(rejection({name}), takes_argument ? name + " needs an argument" : "(accepted)");
    }
    EXPECT_GE(options, 30u);
    // Layouts of each kind, as they have always been.
    const auto has = [&lines](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Line:"));
    EXPECT_TRUE(has("  --link PATH           also offer the tty as the symbolic link PATH"));
    EXPECT_TRUE(has("  --echo                echo every command line before answering it"));
    EXPECT_TRUE(has("  --start c|nak|junk|none  what the receiver sends first (default c: \"C\" requests)"));
    EXPECT_TRUE(
        has("  --power-off-delay MS  default 300 (0: the device is gone before the verdict is sent)"));
    EXPECT_TRUE(has(column + "mount namespace, see simulate.sh)"));
    EXPECT_TRUE(has(R"(Dialogue (ANSWER takes \r \n \t \\ \xNN; an empty ANSWER means silence):)"));
    EXPECT_TRUE(has(R"(  --on-ati ANSWER       default "\r\nSimCell SIM-4G 1.0\r\n\r\nOK\r\n")"));
    EXPECT_TRUE(has("Random faults (repeatable with --seed N, default 1):"));
}

TEST(SimOptions, DecodeEscapesTurnsEscapesIntoBytes)
{
    const struct {
        const char *text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"\\r\\n", "\r\n"},
        {"a\\tb", "a\tb"},
        {"\\\\", "\\"},
        {"\\\\x41", "\\x41"},
        {"\\x41\\x7e", "A~"},
        {"\\xAb\\xaB", "\xab\xab"},
        {"\\x410", "A0"},
        {"\\x00", std::string(1, '\0')},
        {"\\xff", "\xff"},
        {"\xe9", "\xe9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_escapes(c.text), c.bytes);
    }
}

TEST(SimOptions, DecodeEscapesRejectsWhatItCannotDecode)
{
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"abc\\", "a lone backslash ends \"abc\\\" (write \\\\ for one)"},
        {"\\\\\\", "a lone backslash ends \"\\\\\\\" (write \\\\ for one)"},
        {"\\x", "\\x needs two hex digits in \"\\x\""},
        {"\\x4", "\\x needs two hex digits in \"\\x4\""},
        {"\\xG0", "\\x needs two hex digits in \"\\xG0\""},
        {"\\x0g", "\\x needs two hex digits in \"\\x0g\""},
        {"ok\\q", "unknown escape \\q in \"ok\\q\" (known: \\r \\n \\t \\\\ \\xNN)"},
        {"\\0", "unknown escape \\0 in \"\\0\" (known: \\r \\n \\t \\\\ \\xNN)"},
        {"\\R", "unknown escape \\R in \"\\R\" (known: \\r \\n \\t \\\\ \\xNN)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            decode_escapes(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

} // namespace
} // namespace mf::sim
