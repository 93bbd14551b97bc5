// modem-sim's command line read in process: what each option sets, the exact message for each
// unusable argument, --help and --version, the help's layout, and the decoding of ANSWER escapes.
#include "option_arguments.h"
#include "sim_options.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace mf::sim {
namespace {

// Parses `arguments` as the command line after the program name.
CommandLine parse(std::vector<std::string> arguments)
{
    // The program name must be in place before the loop below takes any pointer: inserting
    // afterwards could move the strings and leave the pointers dangling. `arguments` is passed by
    // value, so the caller's list is not changed.
    arguments.insert(arguments.begin(), "modem-sim");
    std::vector<char *> argv;
    for (std::string &argument : arguments) {
        // The pointer leads into the string itself, writable and null-terminated as main's argv
        // is, so `arguments` must not be resized from here on.
        argv.push_back(argument.data());
    }
    // argv[argc] is null, as in main, and is not counted: {"--quiet"} gives an argc of 2 and three
    // pointers.
    argv.push_back(nullptr);
    // The strings and the pointer array end with this call, so the result can be used by the tests
    // only as far as it holds copies of its own.
    return parse_options(static_cast<int>(arguments.size()), argv.data());
}

// The message of the UsageError that `arguments` cause, or "(accepted)".
std::string rejection(const std::vector<std::string> &arguments)
{
    // Only UsageError becomes a message; any other exception passes through and fails the calling
    // test.
    try {
        parse(arguments);
    } catch (const UsageError &error) {
        return error.what();
    }
    // Also the result for --help and --version, which return a text instead of throwing.
    return "(accepted)";
}

// Puts each argument in single quotes, so that an empty one or one with spaces can be seen in a
// failure trace: {"--report", ""} becomes '--report' ''. An empty list gives an empty text.
std::string joined(const std::vector<std::string> &arguments)
{
    std::string text;
    for (const std::string &argument : arguments) {
        // Only the first argument finds `text` empty, since even an empty argument adds two
        // quotes; so the separating space never goes missing.
        text += (text.empty() ? "" : " ") + ("'" + argument + "'");
    }
    return text;
}

// Each case starts from default Options, applies the changes it expects and compares the whole
// result with the parsed one. An option that also altered another compared field would therefore
// fail, not only one that missed its own.
TEST(SimOptions, EachOptionSetsWhatItSays)
{
    struct Case {
        std::vector<std::string> arguments;
        std::function<void(Options &)> change; // from the defaults to what the arguments ask for
    };
    // Where numbers have a range, the cases use its ends, such as 50 and 100000000 for --baud; the
    // rejection test below takes the values just outside. A case whose function does nothing
    // expects the defaults back, for example when --verdict auto follows --verdict x.
    const std::vector<Case> cases = {
        {{}, [](Options &) {}},
        {{"--link", "/tmp/ttyACM0"}, [](Options &o) { o.link = "/tmp/ttyACM0"; }},
        {{"--ready", "r"}, [](Options &o) { o.ready = "r"; }},
        {{"--record", "rec"}, [](Options &o) { o.record = "rec"; }},
        {{"--report", ""}, [](Options &o) { o.report = ""; }},
        {{"--report=rep"}, [](Options &o) { o.report = "rep"; }},
        {{"--save", "image"}, [](Options &o) { o.save = "image"; }},
        {{"--sysfs"}, [](Options &o) { o.sysfs = true; }},
        {{"--sysfs-root", "/tmp/sys"},
         [](Options &o) {
             // The directory alone is enough: --sysfs need not be given, and a separate flag
             // records that the root came from the command line.
             o.sysfs = true;
             o.sysfs_root_given = true;
             o.sysfs_root = "/tmp/sys";
         }},
        {{"--baud", "50"}, [](Options &o) { o.baud = 50; }},
        {{"--baud", "100000000"}, [](Options &o) { o.baud = 100'000'000; }},
        // Abbreviated, given twice: the last one counts.
        {{"--bau", "300", "--baud", "+9600"}, [](Options &o) { o.baud = 9600; }},
        {{"--timeout", "1"}, [](Options &o) { o.timeout_s = 1; }},
        {{"--timeout", "604800"}, [](Options &o) { o.timeout_s = 604'800; }},
        {{"--linger", "0"}, [](Options &o) { o.linger_s = 0; }},
        {{"--quiet"}, [](Options &o) { o.quiet = true; }},
        {{"--on-ati", "\\r\\nX\\x41\\\\\\t"}, [](Options &o) { o.on_ati = "\r\nXA\\\t"; }},
        {{"--on-listing", ""}, [](Options &o) { o.on_listing = ""; }},
        {{"--on-update", "ONGOING"}, [](Options &o) { o.on_update = "ONGOING"; }},
        {{"--verdict", "\\r\\nOK\\r\\n"}, [](Options &o) { o.verdict = "\r\nOK\r\n"; }},
        {{"--verdict", ""}, [](Options &o) { o.verdict = ""; }},
        {{"--verdict", "x", "--verdict", "auto"}, [](Options &) {}},
        {{"--echo"}, [](Options &o) { o.echo = true; }},
        {{"--split", "1:0"},
         [](Options &o) {
             o.split_bytes = 1;
             o.split_ms = 0;
         }},
        {{"--split", "1048576:600000"},
         [](Options &o) {
             // 1 << 20 is 1048576, the upper end for the bytes; 600000 is the upper end for the
             // milliseconds.
             o.split_bytes = 1 << 20;
             o.split_ms = 600'000;
         }},
        {{"--unsolicited", "\\r\\n+CREG: 1\\r\\n"}, [](Options &o) { o.unsolicited = "\r\n+CREG: 1\r\n"; }},
        {{"--unsolicited", ""}, [](Options &o) { o.unsolicited = ""; }},
        {{"--start", "nak"}, [](Options &o) { o.start = StartMode::nak; }},
        {{"--start", "junk"}, [](Options &o) { o.start = StartMode::junk; }},
        {{"--start=none"}, [](Options &o) { o.start = StartMode::none; }},
        {{"--start", "none", "--start", "c"}, [](Options &) {}},
        {{"--nak-blocks", "9,1,5,1,"},
         [](Options &o) {
             // From "9,1,5,1," the order, the repeated 1 and the trailing comma leave no trace. An
             // empty item elsewhere in the list is an error, as "1,,2" shows in the rejection
             // test.
             o.nak_blocks = {1, 5, 9};
         }},
        {{"--lose-ack", "1073741824"}, [](Options &o) { o.lose_ack = {1L << 30}; }},
        {{"--no-eot-ack"}, [](Options &o) { o.no_eot_ack = true; }},
        {{"--power-off-delay", "0"}, [](Options &o) { o.power_off_delay = 0; }},
        {{"--power-on-delay", "3600000"}, [](Options &o) { o.power_on_delay = 3'600'000; }},
        {{"--no-power-off"}, [](Options &o) { o.power_off = false; }},
        {{"--no-power-on"}, [](Options &o) { o.power_on = false; }},
        {{"--usb", "usb-serial"},
         [](Options &o) {
             // --usb switches sysfs on by itself, as --sysfs-root does.
             o.sysfs = true;
             o.usb = UsbLayout::usb_serial;
         }},
        // cdc-acm has one port: the AT port is interface 0 whatever was asked.
        {{"--at-port", "3", "--usb", "cdc-acm"},
         [](Options &o) {
             // Here --usb comes after --at-port 3, and the port still ends up as 0 instead of
             // being refused.
             o.sysfs = true;
             o.usb = UsbLayout::cdc_acm;
             o.at_port = 0;
         }},
        {{"--at-port", "0"}, [](Options &o) { o.at_port = 0; }},
        {{"--tty-delay", "2500"}, [](Options &o) { o.tty_delay = 2500; }},
        {{"--return-on-peer"}, [](Options &o) { o.return_on_peer = true; }},
        {{"--return-without-at"}, [](Options &o) { o.return_without_at = true; }},
        {{"--twin"}, [](Options &o) { o.twin = true; }},
        {{"--seed", "0"}, [](Options &o) { o.seed = 0; }},
        {{"--seed", "18446744073709551615"}, [](Options &o) { o.seed = 18'446'744'073'709'551'615ULL; }},
        {{"--flip-rate", "0.25"}, [](Options &o) { o.flip_rate = 0.25; }},
        {{"--drop-ack-rate", "1"}, [](Options &o) { o.drop_ack_rate = 1; }},
        {{"--delay-ack-rate", "0.5", "--delay-ack-ms", "0"},
         [](Options &o) {
             o.delay_ack_rate = 0.5;
             o.delay_ack_ms = 0;
         }},
        {{"--stray-rate", "1e-1"}, [](Options &o) { o.stray_rate = 0.1; }},
        {{"--junk-rate", "0"}, [](Options &) {}},
        {{"--hangup", "ati"}, [](Options &o) { o.hangup = HangupPoint::ati; }},
        {{"--hangup", "listing"}, [](Options &o) { o.hangup = HangupPoint::listing; }},
        {{"--hangup", "update"}, [](Options &o) { o.hangup = HangupPoint::update; }},
        {{"--hangup", "verdict"}, [](Options &o) { o.hangup = HangupPoint::verdict; }},
        {{"--hangup", "transfer:0"}, [](Options &o) { o.hangup = HangupPoint::transfer; }},
        {{"--hangup", "transfer:12"},
         [](Options &o) {
             // "transfer:12" sets two fields, the point and the block count. The transfer:0 case
             // above changes only the point, so it relies on the default count being the same as
             // an explicit 0.
             o.hangup = HangupPoint::transfer;
             o.hangup_blocks = 12;
         }},
        {{"--echo", "--"}, [](Options &o) { o.echo = true; }},
    };
    for (const Case &c : cases) {
        // The comparison below reports just true or false, so this trace is what tells which
        // command line failed.
        SCOPED_TRACE(joined(c.arguments));
        Options expected;
        c.change(expected);
        // Called directly, not through rejection(): a UsageError here leaves the test at once, and
        // the cases after it are not run.
        const CommandLine command = parse(c.arguments);
        // `text` is filled for --help and --version; without a value, the options are what counts.
        EXPECT_FALSE(command.text.has_value());
        EXPECT_TRUE(command.options == expected);
    }
}

// Compares whole messages, so the wording, the quoted value and the option name are all fixed. An
// abbreviation is reported under its full name (--bau 9600x complains about --baud), an ambiguous
// one as unknown, exactly as typed.
TEST(SimOptions, UnusableCommandLinesAreRejectedWithTheirMessage)
{
    // Numbers too large for 64 bits get the same message as text that is no number:
    // 99999999999999999999 for --baud, and for --seed 18446744073709551616, which is one more than
    // the largest value accepted. For arguments with parts, the message quotes just the part at
    // fault: "3:" for --split reports an empty number, "transfer:x" reports "x".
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
        {{"--baud", "fast"}, "--baud: expected a whole number from 50 to 100000000, got \"fast\""},
        {{"--baud", "49"}, "--baud: expected a whole number from 50 to 100000000, got \"49\""},
        {{"--baud", "100000001"}, "--baud: expected a whole number from 50 to 100000000, got \"100000001\""},
        {{"--bau", "9600x"}, "--baud: expected a whole number from 50 to 100000000, got \"9600x\""},
        {{"--baud", "99999999999999999999"},
         "--baud: expected a whole number from 50 to 100000000, got \"99999999999999999999\""},
        {{"--timeout", "0"}, "--timeout: expected a whole number from 1 to 604800, got \"0\""},
        {{"--linger", "3601"}, "--linger: expected a whole number from 0 to 3600, got \"3601\""},
        {{"--power-off-delay", ""}, "--power-off-delay: expected a whole number from 0 to 3600000, got \"\""},
        {{"--power-on-delay", "-1"},
         "--power-on-delay: expected a whole number from 0 to 3600000, got \"-1\""},
        {{"--delay-ack-ms", "600001"},
         "--delay-ack-ms: expected a whole number from 0 to 600000, got \"600001\""},
        {{"--split", "3"}, "--split: expected N:MS, got \"3\""},
        {{"--split", "0:5"}, "--split: expected a whole number from 1 to 1048576, got \"0\""},
        {{"--split", "3:"}, "--split: expected a whole number from 0 to 600000, got \"\""},
        {{"--split", "3:600001"}, "--split: expected a whole number from 0 to 600000, got \"600001\""},
        {{"--nak-blocks", ""}, "--nak-blocks: expected a comma-separated list of block numbers"},
        {{"--nak-blocks", "1,,2"}, "--nak-blocks: expected a whole number from 1 to 1073741824, got \"\""},
        {{"--lose-ack", "0"}, "--lose-ack: expected a whole number from 1 to 1073741824, got \"0\""},
        {{"--lose-ack", ",3"}, "--lose-ack: expected a whole number from 1 to 1073741824, got \"\""},
        {{"--start", "now"}, "--start: expected c, nak, junk or none, got \"now\""},
        {{"--start", "C"}, "--start: expected c, nak, junk or none, got \"C\""},
        {{"--usb", "acm"}, "--usb: expected cdc-acm or usb-serial, got \"acm\""},
        {{"--at-port", "4"}, "--at-port: expected a whole number from 0 to 3, got \"4\""},
        {{"--tty-delay", "-5"}, "--tty-delay: expected a whole number from 0 to 3600000, got \"-5\""},
        {{"--hangup", "later"},
         "--hangup: expected ati, listing, update, transfer:N or verdict, got \"later\""},
        {{"--hangup", ""}, "--hangup: expected ati, listing, update, transfer:N or verdict, got \"\""},
        {{"--hangup", "transfer"},
         "--hangup: expected ati, listing, update, transfer:N or verdict, got \"transfer\""},
        {{"--hangup", "transfer:x"}, "--hangup: expected a whole number from 0 to 1073741824, got \"x\""},
        {{"--hangup", "transfer:-1"}, "--hangup: expected a whole number from 0 to 1073741824, got \"-1\""},
        {{"--seed", "-1"}, "--seed: expected a whole number, got \"-1\""},
        {{"--seed", ""}, "--seed: expected a whole number, got \"\""},
        {{"--seed", "1x"}, "--seed: expected a whole number, got \"1x\""},
        {{"--seed", "18446744073709551616"}, "--seed: expected a whole number, got \"18446744073709551616\""},
        {{"--flip-rate", "1.5"}, "--flip-rate: expected a fraction from 0 to 1, got \"1.5\""},
        {{"--flip-rate", "nan"}, "--flip-rate: expected a fraction from 0 to 1, got \"nan\""},
        {{"--drop-ack-rate", "."}, "--drop-ack-rate: expected a fraction from 0 to 1, got \".\""},
        {{"--delay-ack-rate", "-0.1"}, "--delay-ack-rate: expected a fraction from 0 to 1, got \"-0.1\""},
        {{"--stray-rate", "1e3"}, "--stray-rate: expected a fraction from 0 to 1, got \"1e3\""},
        {{"--junk-rate", "0.5x"}, "--junk-rate: expected a fraction from 0 to 1, got \"0.5x\""},
        {{"--on-ati", "OK\\q"}, "unknown escape \\q in \"OK\\q\" (known: \\r \\n \\t \\\\ \\xNN)"},
        {{"--on-listing", "\\x4"}, "\\x needs two hex digits in \"\\x4\""},
        {{"--on-update", "\\"}, "a lone backslash ends \"\\\" (write \\\\ for one)"},
        {{"--verdict", "\\z"}, "unknown escape \\z in \"\\z\" (known: \\r \\n \\t \\\\ \\xNN)"},
        {{"--unsolicited", "\\xZZ"}, "\\x needs two hex digits in \"\\xZZ\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        // A command line that is accepted by mistake yields "(accepted)", which equals none of the
        // messages, so it fails here too.
        EXPECT_EQ(rejection(c.arguments), c.message);
    }
}

// getopt keeps its place in the last command line it read; each parse must start afresh, also
// after one that failed in the middle of a group of short options.
TEST(SimOptions, EachParseStartsAfresh)
{
    // With "-xy" the reading stops at x while y is still unread in the same group. A search from
    // position 0 that must return 0 tests how the message begins; the rest of it is left open.
    EXPECT_EQ(rejection({"--echo", "-xy"}).rfind("unknown option ", 0), 0u);
    // This failure leaves --quiet unread, a second kind of leftover place.
    EXPECT_EQ(rejection({"--baud", "1", "--quiet"}),
              "--baud: expected a whole number from 50 to 100000000, got \"1\"");
    // If the place of either failed parse survived, --quiet could be skipped or misread, and the
    // comparison with a fresh Options would fail.
    const CommandLine command = parse({"--quiet"});
    Options expected;
    expected.quiet = true;
    EXPECT_TRUE(command.options == expected);
}

// --help and --version end the reading: what follows them is not looked at, what comes before is.
TEST(SimOptions, HelpAndVersionAskOnlyForTheirText)
{
    // The expected text comes from the same function the help is made with, so this test checks
    // which text is returned; the layout test further down checks what it contains.
    const std::string help = usage_text();
    const std::string version = "modem-sim 1.0\n";
    // A stray argument before --help is not refused, although a bad option value before it is, as
    // the checks at the end show. "--hel" is taken as a unique abbreviation.
    const std::vector<std::vector<std::string>> asking_for_help = {
        {"--help"},
        {"--hel"},
        {"--help", "--bogus", "extra"},
        {"extra", "--help"},
        {"--baud", "300", "--help"},
        {"--help", "--version"},
    };
    // Whichever of --version and --help comes first wins, and the --baud without its argument is
    // never reached.
    const std::vector<std::vector<std::string>> asking_for_the_version = {
        {"--version"},
        {"--version", "--help"},
        {"--version", "--baud"},
    };
    // Both pairs have the same type, a list of command lines and one text, which the braced list
    // needs in order to be looped over.
    for (const auto &[cases, text] :
         {std::pair{asking_for_help, help}, std::pair{asking_for_the_version, version}}) {
        for (const std::vector<std::string> &arguments : cases) {
            SCOPED_TRACE(joined(arguments));
            const CommandLine command = parse(arguments);
            // Must be fatal: reading an empty optional in the next line would be undefined.
            ASSERT_TRUE(command.text.has_value());
            EXPECT_EQ(*command.text, text);
        }
    }
    // --baud is read before --help and its error ends the parse, so no help is returned.
    EXPECT_EQ(rejection({"--baud", "x", "--help"}),
              "--baud: expected a whole number from 50 to 100000000, got \"x\"");
    // An option without an argument that is given one with "=" is called unknown, with the "=1"
    // included in the message.
    EXPECT_EQ(rejection({"--help=1"}), "unknown option --help=1");
}

// Splits at newlines and drops them. A final newline adds no empty line at the end, so back() is
// the last line with text, while blank lines in between are kept: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The help is laid out from the option table: every option on a line of its own, its help from
// column 24 (or two spaces after a longer name), continuation lines indented to that column.
TEST(SimUsageText, LaysOutEveryOptionInTwoColumns)
{
    const std::string help = usage_text();
    // Fatal, because back() and front() below need at least one character and one line.
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n');
    const std::vector<std::string> lines = lines_of(help);
    EXPECT_EQ(lines.front(), "Usage: modem-sim [OPTIONS]");
    EXPECT_EQ(lines.back(),
              "Exit status: 0 when the session ran, 2 on a usage or setup error, 3 on --timeout.");
    const std::string column(24, ' ');
    std::size_t options = 0;
    // Stays true across several continuation lines, since they skip the assignment below; a
    // heading or blank line sets it to false, after which an indented line is an error.
    bool after_option = false;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), 100u);
        EXPECT_EQ(line.find('\t'), std::string::npos);
        // A search limited to position 0 asks whether the line starts with 24 spaces.
        if (line.rfind(column, 0) == 0) {
            EXPECT_TRUE(after_option) << "a continuation line without an option above it";
            // Text must begin exactly at column 24. For a line of just 24 spaces the index equals
            // the length, which std::string allows and answers with a null character.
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
        // Searching from 4 skips the indent and the dashes. In "  --link PATH" the single space at
        // 8 ends the name, and the first double space at 13 ends the argument. In "  --echo" both
        // searches find 8.
        const std::size_t gap = line.find("  ", 4);
        ASSERT_NE(gap, std::string::npos);
        const std::size_t help_at = line.find_first_not_of(' ', gap);
        // The second form is for long entries: "  --start c|nak|junk|none" ends at 25, so its help
        // starts at 27. At a gap of 22 both forms give 24.
        EXPECT_TRUE(help_at == 24 || (gap >= 22 && help_at == gap + 2)) << "help at column " << help_at;
        // The parser knows the option, and whether the help gives it an argument.
        const std::string name = line.substr(2, name_end - 2);
        // A single space before the double one means an argument name stands between them: 8 < 13
        // for --link, but 8 and 8 for --echo.
        const bool takes_argument = name_end < gap;
        // Ties the help to the parser: the bare name must be refused for want of an argument
        // exactly when the help shows one.
        EXPECT_EQ(rejection({name}), takes_argument ? name + " needs an argument" : "(accepted)");
    }
    // Keeps the loop from passing without having recognised any option lines; a lower bound leaves
    // room for new options.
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
    // Raw strings, because the help shows the escapes as typed, a backslash and a letter, and not
    // the control characters they stand for.
    EXPECT_TRUE(has(R"(Dialogue (ANSWER takes \r \n \t \\ \xNN; an empty ANSWER means silence):)"));
    EXPECT_TRUE(has(R"(  --on-ati ANSWER       default "\r\nSimCell SIM-4G 1.0\r\n\r\nOK\r\n")"));
    EXPECT_TRUE(has("Random faults (repeatable with --seed N, default 1):"));
}

// Decoding runs once from left to right and does not look again at what it produced: in \\x41 the
// two backslashes become one, and x41 stays as plain text.
TEST(DecodeEscapes, TurnsEscapesIntoBytes)
{
    // `bytes` is a std::string so that the result of \x00 can be one zero byte; a plain C string
    // would end there. \x takes exactly two digits, in either case, so \x410 is "A" followed by
    // "0". A byte above 127 that is not escaped passes through unchanged.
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

// The message quotes the whole text, not just the bad escape. Of three backslashes the first two
// form a pair and the third is left alone. Escape letters are case-sensitive, so \R is unknown,
// and \0 is no short form of \x00.
TEST(DecodeEscapes, RejectsWhatItCannotDecode)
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
            // Reached only when nothing was thrown; without it, a text accepted by mistake would
            // pass unnoticed. It does not end the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &error) {
            // Both sides are C strings, so their characters must be compared; EXPECT_EQ would
            // compare the two addresses.
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

} // namespace
} // namespace mf::sim
