/*
 * Turns the command line into an Options value and prints the help, both from one table. A row
 * holds an option's name, argument, help and the action that stores its value. parse_options()
 * builds the getopt_long array from the rows and, for each option found, runs the row's action
 * with a Given made from the argument; usage_text() prints the same rows in order. Adding an
 * option therefore takes one row and usually a field in Options. Actions run in command-line
 * order, so a repeated option overwrites its earlier value.
 */
#include "sim_options.h"

#include "option_arguments.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <getopt.h>
#include <vector>

namespace mf::sim {

namespace {

using Action = void (*)(Options &, Given &);

// One option: its name without "--", the name of its argument, its help and what it does. A row
// without a name is a heading in the help.
struct Row {
    const char *name;
    const char *argument; // nullptr: the option takes no argument
    // One line per "\n". nullptr: not listed on its own (another line of the help names it, or,
    // for --help and --version, nothing needs to).
    const char *help;
    // A plain function pointer, so a row's lambda must capture nothing and reaches its data
    // through the two parameters. It is nullptr in a heading, which parse_options() keeps out of
    // the getopt_long array and so never calls.
    Action action;
};

constexpr Row heading(const char *text)
{
    // The heading travels in help, which usage_text() prints unindented when a row has no name.
    return {nullptr, nullptr, text, nullptr};
}

// Every option of modem-sim, in the order of the help.
constexpr Row rows[] = {
    heading("Line:"),
    {"link", "PATH", "also offer the tty as the symbolic link PATH",
     [](Options &o, Given &g) { o.link = g.text; }},
    {"ready", "FILE", "once ready, write the tty path and a line end to FILE (atomically)",
     [](Options &o, Given &g) { o.ready = g.text; }},
    {"record", "FILE", "record every byte received from the host in FILE",
     [](Options &o, Given &g) { o.record = g.text; }},
    {"record-after", "FILE",
     "record what the host sends after the restart (to the restarted modem)\n"
     "in FILE instead of --record's",
     [](Options &o, Given &g) { o.record_after = g.text; }},
    {"report", "FILE", "key=value summary, rewritten whenever a phase ends",
     [](Options &o, Given &g) { o.report = g.text; }},
    {"save", "FILE", "write the received data (pad bytes included) to FILE",
     [](Options &o, Given &g) { o.save = g.text; }},
    {"sysfs", nullptr,
     "manage /sys/class/tty/<name>/device (needs a tmpfs there: a private\n"
     "mount namespace, see simulate.sh)",
     [](Options &o, Given &) { o.sysfs = true; }},
    {"sysfs-root", "DIR",
     "manage DIR/<name>/device instead (implies --sysfs; any directory);\n"
     "with --usb: DIR/class/tty, DIR/dev/char and DIR/devices",
     [](Options &o, Given &g) {
         o.sysfs = true;
         // Kept apart from the path, because "--sysfs-root /sys/class/tty" leaves sysfs_root equal
         // to its default and could not otherwise be told from a missing option.
         o.sysfs_root_given = true;
         o.sysfs_root = g.text;
     }},
    {"baud", "N", "pace both directions like a serial line of N baud (10 bits a byte)",
     [](Options &o, Given &g) { o.baud = g.whole(50, 100'000'000); }},
    {"timeout", "S", "exit with status 3 when still running after S seconds (default 900)",
     [](Options &o, Given &g) { o.timeout_s = static_cast<int>(g.whole(1, 86400 * 7)); }},
    {"linger", "S",
     "after the restart, wait up to S s for a host on the tty that came back\n"
     "(default 5; one that has it open is served until it closes it); the\n"
     "device directory is then left in place",
     [](Options &o, Given &g) { o.linger_s = static_cast<int>(g.whole(0, 3600)); }},
    {"quiet", nullptr, "no log of the dialogue on standard output",
     [](Options &o, Given &) { o.quiet = true; }},
    {"dev", "DIR",
     "with --usb: bind each tty of the modem at DIR/<name>, as udev makes its\n"
     "node (DIR must be a tmpfs of a private mount namespace: see simulate.sh)",
     [](Options &o, Given &g) { o.dev = g.text; }},

    heading(R"(Dialogue (ANSWER takes \r \n \t \\ \xNN; an empty ANSWER means silence):)"),
    {"on-ati", "ANSWER", R"(default "\r\nSimCell SIM-4G 1.0\r\n\r\nOK\r\n")",
     [](Options &o, Given &g) { o.on_ati = g.answer(); }},
    {"on-listing", "ANSWER", R"(default "\r\n+ULSTFILE: 1\r\n\r\nOK\r\n")",
     [](Options &o, Given &g) { o.on_listing = g.answer(); }},
    {"on-update", "ANSWER", R"(default "\r\nONGOING\r\n"; an answer containing ONGOING starts XMODEM)",
     [](Options &o, Given &g) { o.on_update = g.answer(); }},
    {"verdict", "ANSWER",
     R"(default "auto": "\r\nOK\r\n" when the image matches the MD5 sent with)"
     "\n"
     R"(AT+UFWUPD, "\r\nERROR\r\n" otherwise; any other value is sent as is)",
     [](Options &o, Given &g) {
         // The word is compared as typed, before escapes are decoded. The reset makes a later
         // "--verdict auto" undo an earlier custom one.
         if (std::string_view(g.text) == "auto") {
             o.verdict.reset();
         } else {
             // An empty ANSWER is stored as a value that is set but empty, which means silence;
             // only an unset verdict lets the image decide.
             o.verdict = g.answer();
         }
     }},
    {"echo", nullptr, "echo every command line before answering it",
     [](Options &o, Given &) { o.echo = true; }},
    {"split", "N:MS", "send every answer in pieces of N bytes, MS ms apart",
     [](Options &o, Given &g) {
         const std::string text(g.text);
         const auto colon = text.find(':');
         if (colon == std::string::npos) {
             // This call must not return: with no colon found, colon + 1 wraps round to 0, and the
             // lines below would take the whole text for both numbers.
             g.expected("N:MS", text);
         }
         // For "20:100" this is 20 and the pause is 100. The lower bound is 1 because a
         // split_bytes of 0 stands for answers in one write.
         o.split_bytes = static_cast<std::size_t>(g.whole(text.substr(0, colon), 1, 1 << 20));
         o.split_ms = static_cast<int>(g.whole(text.substr(colon + 1), 0, 600'000));
     }},
    {"unsolicited", "TEXT",
     "after the ATI answer, send TEXT as a separate write: before the next\n"
     "command is answered, or after a second without one",
     [](Options &o, Given &g) { o.unsolicited = g.answer(); }},

    heading("XMODEM:"),
    {"start", "c|nak|junk|none", R"(what the receiver sends first (default c: "C" requests))",
     [](Options &o, Given &g) {
         // The words in the message are written out by hand, so they have to follow any change to
         // the pairs.
         o.start = g.choice<StartMode>({{"c", StartMode::c},
                                        {"nak", StartMode::nak},
                                        {"junk", StartMode::junk},
                                        {"none", StartMode::none}},
                                       "c, nak, junk or none");
     }},
    {"nak-blocks", "LIST", "blocks (1 = first) answered with NAK once, e.g. 1,5,9",
     [](Options &o, Given &g) { o.nak_blocks = g.blocks(); }},
    {"lose-ack", "LIST", "blocks accepted but whose ACK is not sent (once)",
     [](Options &o, Given &g) { o.lose_ack = g.blocks(); }},
    {"no-eot-ack", nullptr, "do not acknowledge EOT", [](Options &o, Given &) { o.no_eot_ack = true; }},

    heading("Restart (after a verdict containing OK):"),
    {"power-off-delay", "MS", "default 300 (0: the device is gone before the verdict is sent)",
     [](Options &o, Given &g) { o.power_off_delay = static_cast<int>(g.whole(0, 3'600'000)); }},
    {"power-on-delay", "MS",
     "default 1500 (the updater looks once a second: a device that is\n"
     "away for less than that can pass unseen)",
     [](Options &o, Given &g) { o.power_on_delay = static_cast<int>(g.whole(0, 3'600'000)); }},
    {"no-power-off", nullptr, "the device never goes away", [](Options &o, Given &) { o.power_off = false; }},
    {"no-power-on", nullptr, "the device never comes back", [](Options &o, Given &) { o.power_on = false; }},

    heading("After the restart (the restarted modem, on the tty that came back):"),
    {"on-ati-after", "ANSWER",
     "the answer to ATI once restarted with a verified image (default: the\n"
     "answer to ATI before the update)",
     [](Options &o, Given &g) { o.on_ati_after = g.answer(); }},
    {"fallback", nullptr,
     "take the image (verdict OK) but come back with the old firmware: ATI\n"
     "answered as before the update (--on-ati-after ignored)",
     [](Options &o, Given &) { o.fallback = true; }},
    {"at-ready-delay", "MS", "no answer at all for MS after the restart",
     [](Options &o, Given &g) { o.at_ready_delay = static_cast<int>(g.whole(0, 3'600'000)); }},
    {"at-error-after-restart", "MS", "ERROR to every command for MS after the restart",
     [](Options &o, Given &g) { o.at_error_after_restart = static_cast<int>(g.whole(0, 3'600'000)); }},
    {"silent-after-restart", nullptr, "never answer after the restart",
     [](Options &o, Given &) { o.silent_after_restart = true; }},

    heading("USB (a device tree under /sys, or the --sysfs-root DIR; implies --sysfs):"),
    {"usb", "cdc-acm|usb-serial",
     "the modem is a USB device: cdc-acm (ttyACM0) or a four-port\n"
     "usb-serial modem (ttyUSB0..3); a tty held open when the modem goes\n"
     "away keeps its number taken and the modem comes back under the next",
     [](Options &o, Given &g) {
         o.sysfs = true;
         // UsbLayout::none has no word here: it is what remains when the option is not given.
         o.usb = g.choice<UsbLayout>({{"cdc-acm", UsbLayout::cdc_acm}, {"usb-serial", UsbLayout::usb_serial}},
                                     "cdc-acm or usb-serial");
     }},
    {"at-port", "N", "usb-serial: the AT port's interface, 0 to 3 (default 2)",
     [](Options &o, Given &g) { o.at_port = static_cast<int>(g.whole(0, 3)); }},
    {"tty-delay", "MS", "after a restart, the ttys appear MS after their interfaces",
     [](Options &o, Given &g) { o.tty_delay = static_cast<int>(g.whole(0, 3'600'000)); }},
    {"return-on-peer", nullptr, "come back on the USB 3 peer of the modem's port",
     [](Options &o, Given &) { o.return_on_peer = true; }},
    {"return-without-at", nullptr, "come back without the AT port's interface",
     [](Options &o, Given &) { o.return_without_at = true; }},
    {"twin", nullptr, "a second modem of the same kind (another serial) on the next port",
     [](Options &o, Given &) { o.twin = true; }},
    {"usb-bus", "N",
     "the modem's bus, 1 to 99 (default 1 for cdc-acm, 2 for usb-serial);\n"
     "its USB 3 peer ports are on bus N+2",
     [](Options &o, Given &g) { o.usb_bus = static_cast<int>(g.whole(1, 99)); }},
    {"usb-port", "P", "the modem's port on its bus, 1 to 15 (default 1; --twin: P+1)",
     [](Options &o, Given &g) { o.usb_port = static_cast<int>(g.whole(1, 15)); }},
    {"serial", "SERIAL", "the modem's USB serial number (default SIM4G00001)",
     [](Options &o, Given &g) { o.serial = g.word(126); }}, // as long as a USB string holds
    {"first-tty", "N",
     "the modem's lowest tty number, 0 to 255 (default 0): ttyUSB<N>.. or\n"
     "ttyACM<N>, or the next ones no other modem-sim on the same tree holds\n"
     "(after a restart under a held tty: the next free ones)",
     [](Options &o, Given &g) { o.first_tty = static_cast<int>(g.whole(0, 255)); }},

    heading("Random faults (repeatable with --seed N, default 1):"),
    {"seed", "N", nullptr, // described by the heading
     [](Options &o, Given &g) {
         // strtoull sets errno on overflow but does not clear it on success, so an older error
         // would make a good number fail the test below.
         errno = 0;
         char *end = nullptr;
         // "12x" leaves end at the "x", an empty text leaves end at its start, and a number beyond
         // the range sets errno; the test below catches all three.
         o.seed = std::strtoull(g.text, &end, 10);
         // strtoull would take "-1" for the largest number.
         if (errno != 0 || end == g.text || *end != '\0' || g.text[0] == '-') {
             g.expected("a whole number", g.text);
         }
     }},
    {"flip-rate", "F", "fraction of received frames in which one bit is flipped",
     [](Options &o, Given &g) { o.flip_rate = g.fraction(); }},
    {"drop-ack-rate", "F", "fraction of block ACKs not sent",
     [](Options &o, Given &g) { o.drop_ack_rate = g.fraction(); }},
    {"delay-ack-rate", "F", "fraction of block ACKs delayed by --delay-ack-ms MS (default 1500)",
     [](Options &o, Given &g) { o.delay_ack_rate = g.fraction(); }},
    {"delay-ack-ms", "MS", nullptr, // described with --delay-ack-rate
     [](Options &o, Given &g) { o.delay_ack_ms = static_cast<int>(g.whole(0, 600'000)); }},
    {"stray-rate", "F", "fraction of block ACKs followed by a stray byte",
     [](Options &o, Given &g) { o.stray_rate = g.fraction(); }},
    {"junk-rate", "F", "fraction of AT answers replaced by random junk (no OK)",
     [](Options &o, Given &g) { o.junk_rate = g.fraction(); }},
    {"hangup", "WHEN", "close the line at: ati | listing | update | transfer:N | verdict",
     [](Options &o, Given &g) {
         const std::string_view when(g.text);
         // This form carries a number, so it is taken out before the fixed words are compared.
         // "transfer:5" stores 5, as substr(9) skips the 9 characters of the prefix, and 0 hangs
         // up before the receiver starts. A bare "transfer" is not among the words below.
         if (when.starts_with("transfer:")) {
             o.hangup = HangupPoint::transfer;
             o.hangup_blocks = g.whole(std::string(when.substr(9)), 0, 1L << 30);
             return;
         }
         o.hangup = g.choice<HangupPoint>({{"ati", HangupPoint::ati},
                                           {"listing", HangupPoint::listing},
                                           {"update", HangupPoint::update},
                                           {"verdict", HangupPoint::verdict}},
                                          "ati, listing, update, transfer:N or verdict");
     }},

    {"help", nullptr, nullptr, [](Options &, Given &g) { g.reply = usage_text(); }},
    {"version", nullptr, nullptr, [](Options &, Given &g) { g.reply = "modem-sim 1.0\n"; }},
};

// The column where the help of an option starts, unless its name and argument reach it.
constexpr std::size_t HELP_COLUMN = 24;

} // namespace

// Built from the table on each call, so the help lists the options in the order of their rows and
// cannot name an option that parse_options() does not know, except within the texts themselves.
std::string usage_text()
{
    std::string text = R"(Usage: modem-sim [OPTIONS]
A simulated cellular modem on a pseudo-terminal: answers the AT dialogue of a firmware update
(ATI, AT+ULSTFILE, AT+UFWUPD), receives the image by XMODEM-1K/CRC, checks it against the MD5
sent with AT+UFWUPD and restarts (its /sys/class/tty/<name>/device directory goes and comes back),
then answers AT commands again as the restarted modem.

)";
    for (const Row &row : rows) {
        // Rows such as --seed, which its heading already describes, are left out here but are
        // parsed like the others.
        if (row.help == nullptr) {
            continue;
        }
        if (row.name == nullptr) {
            text += row.help;
            text += '\n';
            continue;
        }
        std::string left = std::string("  --") + row.name;
        if (row.argument != nullptr) {
            left += std::string(" ") + row.argument;
        }
        // "  --link PATH" has 13 characters and is padded to 24. "  --at-error-after-restart MS"
        // has 29, so it grows to 31 instead: at least two blanks always separate it from the help.
        left.resize(std::max(HELP_COLUMN, left.size() + 2), ' ');
        text += left;
        for (const char *help = row.help; *help != '\0'; ++help) {
            text += *help;
            if (*help == '\n') {
                // Continuation lines start at the common column even when the first line had to
                // start further right. Only real line breaks count: a \n inside a raw literal is
                // two characters and is printed as typed.
                text.append(HELP_COLUMN, ' ');
            }
        }
        text += '\n';
    }
    text += "Exit status: 0 when the session ran, 2 on a usage or setup error, 3 on --timeout.\n";
    return text;
}

// Stray arguments are checked only after the last option, so one ahead of --help does not prevent
// the help, while a bad option ahead of it is reported instead. What follows --help is not looked
// at.
CommandLine parse_options(int argc, char **argv)
{
    // getopt_long returns an option's row as FIRST_ROW + index: above every character it returns.
    constexpr int FIRST_ROW = 1000;
    std::vector<option> long_options;
    // The index counts headings too, so an id leads straight back to its row: "Line:" is row 0,
    // and --link, row 1, gets the id 1001.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        if (row.name != nullptr) {
            const int argument = row.argument != nullptr ? required_argument : no_argument;
            long_options.push_back({row.name, argument, nullptr, FIRST_ROW + static_cast<int>(i)});
        }
    }
    // getopt_long reads entries until an all-zero one; without it the search would run past the
    // end of the vector.
    long_options.push_back({nullptr, 0, nullptr, 0});

    CommandLine command;
    // With glibc, 0 makes getopt forget an earlier scan, so this function can be called more than
    // once in a process.
    optind = 0;
    // Keeps getopt_long from printing its own messages; errors leave as exceptions instead.
    opterr = 0;
    int id;
    // No letters are listed, so there are no short options. The leading colon makes a missing
    // argument come back as ':' instead of '?', which tells the two errors apart.
    while ((id = ::getopt_long(argc, argv, ":", long_options.data(), nullptr)) != -1) {
        if (id == ':') {
            throw UsageError(std::string(argv[optind - 1]) + " needs an argument");
        }
        // What is left below 1000 is '?': an unknown name, but also an ambiguous abbreviation or a
        // value given to an option that takes none.
        if (id < FIRST_ROW) {
            throw UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
        const Row &row = rows[id - FIRST_ROW];
        // optarg is null for an option without an argument, so an empty string stands in for it.
        Given given(row.name, optarg != nullptr ? optarg : "");
        row.action(command.options, given);
        // Only --help and --version set a reply. The return skips the checks below, as no session
        // follows.
        if (given.reply) {
            command.text = std::move(given.reply);
            return command;
        }
    }
    // getopt_long moves arguments that are not options to the end of argv, so the first of them is
    // at optind once the loop is done.
    if (optind < argc) {
        throw UsageError(std::string("unexpected argument \"") + argv[optind] + "\"");
    }
    // Done after the loop because --usb and --at-port can come in either order: "--usb cdc-acm
    // --at-port 3" still ends with port 0, as does the default of 2.
    if (command.options.usb == UsbLayout::cdc_acm) {
        command.options.at_port = 0; // one port
    }
    return command;
}

} // namespace mf::sim
