#include "sim_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace mf::sim {

namespace {

enum OptionId {
    opt_link = 1000,
    opt_ready,
    opt_record,
    opt_report,
    opt_save,
    opt_sysfs,
    opt_sysfs_root,
    opt_baud,
    opt_timeout,
    opt_linger,
    opt_on_ati,
    opt_on_listing,
    opt_on_update,
    opt_verdict,
    opt_echo,
    opt_split,
    opt_unsolicited,
    opt_start,
    opt_nak_blocks,
    opt_lose_ack,
    opt_no_eot_ack,
    opt_power_off_delay,
    opt_power_on_delay,
    opt_no_power_off,
    opt_no_power_on,
    opt_seed,
    opt_flip_rate,
    opt_drop_ack_rate,
    opt_delay_ack_rate,
    opt_delay_ack_ms,
    opt_stray_rate,
    opt_junk_rate,
    opt_hangup,
    opt_quiet,
    opt_help,
    opt_version,
};

const option long_options[] = {
    {"link", required_argument, nullptr, opt_link},
    {"ready", required_argument, nullptr, opt_ready},
    {"record", required_argument, nullptr, opt_record},
    {"report", required_argument, nullptr, opt_report},
    {"save", required_argument, nullptr, opt_save},
    {"sysfs", no_argument, nullptr, opt_sysfs},
    {"sysfs-root", required_argument, nullptr, opt_sysfs_root},
    {"baud", required_argument, nullptr, opt_baud},
    {"timeout", required_argument, nullptr, opt_timeout},
    {"linger", required_argument, nullptr, opt_linger},
    {"on-ati", required_argument, nullptr, opt_on_ati},
    {"on-listing", required_argument, nullptr, opt_on_listing},
    {"on-update", required_argument, nullptr, opt_on_update},
    {"verdict", required_argument, nullptr, opt_verdict},
    {"echo", no_argument, nullptr, opt_echo},
    {"split", required_argument, nullptr, opt_split},
    {"unsolicited", required_argument, nullptr, opt_unsolicited},
    {"start", required_argument, nullptr, opt_start},
    {"nak-blocks", required_argument, nullptr, opt_nak_blocks},
    {"lose-ack", required_argument, nullptr, opt_lose_ack},
    {"no-eot-ack", no_argument, nullptr, opt_no_eot_ack},
    {"power-off-delay", required_argument, nullptr, opt_power_off_delay},
    {"power-on-delay", required_argument, nullptr, opt_power_on_delay},
    {"no-power-off", no_argument, nullptr, opt_no_power_off},
    {"no-power-on", no_argument, nullptr, opt_no_power_on},
    {"seed", required_argument, nullptr, opt_seed},
    {"flip-rate", required_argument, nullptr, opt_flip_rate},
    {"drop-ack-rate", required_argument, nullptr, opt_drop_ack_rate},
    {"delay-ack-rate", required_argument, nullptr, opt_delay_ack_rate},
    {"delay-ack-ms", required_argument, nullptr, opt_delay_ack_ms},
    {"stray-rate", required_argument, nullptr, opt_stray_rate},
    {"junk-rate", required_argument, nullptr, opt_junk_rate},
    {"hangup", required_argument, nullptr, opt_hangup},
    {"quiet", no_argument, nullptr, opt_quiet},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

std::string option_name(int id)
{
    for (const option& o : long_options) {
        if (o.val == id && o.name != nullptr) {
            return std::string("--") + o.name;
        }
    }
    return "option";
}

// A whole decimal number in [low, high].
long parse_long(int id, const char* text, long low, long high)
{
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        throw UsageError(option_name(id) + ": expected a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", got \"" + text + "\"");
    }
    return value;
}

double parse_rate(int id, const char* text)
{
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(value >= 0.0 && value <= 1.0)) {
        throw UsageError(option_name(id) + ": expected a fraction from 0 to 1, got \"" + text + "\"");
    }
    return value;
}

std::set<long> parse_list(int id, const char* text)
{
    std::set<long> numbers;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string item(rest.substr(0, comma));
        numbers.insert(parse_long(id, item.c_str(), 1, 1L << 30));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (numbers.empty()) {
        throw UsageError(option_name(id) + ": expected a comma-separated list of block numbers");
    }
    return numbers;
}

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

std::string decode_escapes(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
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
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                throw UsageError("\\x needs two hex digits in \"" + std::string(text) + "\"");
            }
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

std::string usage_text()
{
    return R"(Usage: modem-sim [OPTIONS]
A simulated cellular modem on a pseudo-terminal: answers the AT dialogue of a firmware update
(ATI, AT+ULSTFILE, AT+UFWUPD), receives the image by XMODEM-1K/CRC, checks it against the MD5
sent with AT+UFWUPD and restarts (its /sys/class/tty/<name>/device directory goes and comes back).

Line:
  --link PATH           also offer the tty as the symbolic link PATH
  --ready FILE          once ready, write the tty path and a line end to FILE (atomically)
  --record FILE         record every byte received from the host in FILE
  --report FILE         key=value summary, rewritten whenever a phase ends
  --save FILE           write the received data (pad bytes included) to FILE
  --sysfs               manage /sys/class/tty/<name>/device (needs a tmpfs there: a private
                        mount namespace, see simulate.sh)
  --sysfs-root DIR      manage DIR/<name>/device instead (implies --sysfs; any directory)
  --baud N              pace both directions like a serial line of N baud (10 bits a byte)
  --timeout S           exit with status 3 when still running after S seconds (default 900)
  --linger S            after the restart, wait up to S s for the host to close (default 5);
                        the device directory is then left in place
  --quiet               no log of the dialogue on standard output
Dialogue (ANSWER takes \r \n \t \\ \xNN; an empty ANSWER means silence):
  --on-ati ANSWER       default "\r\nSimCell SIM-4G 1.0\r\n\r\nOK\r\n"
  --on-listing ANSWER   default "\r\n+ULSTFILE: 1\r\n\r\nOK\r\n"
  --on-update ANSWER    default "\r\nONGOING\r\n"; an answer containing ONGOING starts XMODEM
  --verdict ANSWER      default "auto": "\r\nOK\r\n" when the image matches the MD5 sent with
                        AT+UFWUPD, "\r\nERROR\r\n" otherwise; any other value is sent as is
  --echo                echo every command line before answering it
  --split N:MS          send every answer in pieces of N bytes, MS ms apart
  --unsolicited TEXT    after the ATI answer, send TEXT as a separate write: before the next
                        command is answered, or after a second without one
XMODEM:
  --start c|nak|junk|none  what the receiver sends first (default c: "C" requests)
  --nak-blocks LIST     blocks (1 = first) answered with NAK once, e.g. 1,5,9
  --lose-ack LIST       blocks accepted but whose ACK is not sent (once)
  --no-eot-ack          do not acknowledge EOT
Restart (after a verdict containing OK):
  --power-off-delay MS  default 300 (0: the device is gone before the verdict is sent)
  --power-on-delay MS   default 1500 (the updater looks once a second: a device that is
                        away for less than that can pass unseen)
  --no-power-off        the device never goes away
  --no-power-on         the device never comes back
Random faults (repeatable with --seed N, default 1):
  --flip-rate F         fraction of received frames in which one bit is flipped
  --drop-ack-rate F     fraction of block ACKs not sent
  --delay-ack-rate F    fraction of block ACKs delayed by --delay-ack-ms MS (default 1500)
  --stray-rate F        fraction of block ACKs followed by a stray byte
  --junk-rate F         fraction of AT answers replaced by random junk (no OK)
  --hangup WHEN         close the line at: ati | listing | update | transfer:N | verdict
Exit status: 0 when the session ran, 2 on a usage or setup error, 3 on --timeout.
)";
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options o;
    optind = 0;
    opterr = 0;
    int id;
    while ((id = ::getopt_long(argc, argv, ":", long_options, nullptr)) != -1) {
        switch (id) {
        case opt_link:
            o.link = optarg;
            break;
        case opt_ready:
            o.ready = optarg;
            break;
        case opt_record:
            o.record = optarg;
            break;
        case opt_report:
            o.report = optarg;
            break;
        case opt_save:
            o.save = optarg;
            break;
        case opt_sysfs:
            o.sysfs = true;
            break;
        case opt_sysfs_root:
            o.sysfs = true;
            o.sysfs_root_given = true;
            o.sysfs_root = optarg;
            break;
        case opt_baud:
            o.baud = parse_long(id, optarg, 50, 100'000'000);
            break;
        case opt_timeout:
            o.timeout_s = static_cast<int>(parse_long(id, optarg, 1, 86400 * 7));
            break;
        case opt_linger:
            o.linger_s = static_cast<int>(parse_long(id, optarg, 0, 3600));
            break;
        case opt_on_ati:
            o.on_ati = decode_escapes(optarg);
            break;
        case opt_on_listing:
            o.on_listing = decode_escapes(optarg);
            break;
        case opt_on_update:
            o.on_update = decode_escapes(optarg);
            break;
        case opt_verdict:
            if (std::string_view(optarg) == "auto") {
                o.verdict.reset();
            } else {
                o.verdict = decode_escapes(optarg);
            }
            break;
        case opt_echo:
            o.echo = true;
            break;
        case opt_split: {
            const std::string text(optarg);
            const auto colon = text.find(':');
            if (colon == std::string::npos) {
                throw UsageError("--split: expected N:MS, got \"" + text + "\"");
            }
            o.split_bytes = static_cast<std::size_t>(parse_long(id, text.substr(0, colon).c_str(), 1, 1 << 20));
            o.split_ms = static_cast<int>(parse_long(id, text.substr(colon + 1).c_str(), 0, 600'000));
            break;
        }
        case opt_unsolicited:
            o.unsolicited = decode_escapes(optarg);
            break;
        case opt_start: {
            const std::string_view mode(optarg);
            if (mode == "c") {
                o.start = StartMode::c;
            } else if (mode == "nak") {
                o.start = StartMode::nak;
            } else if (mode == "junk") {
                o.start = StartMode::junk;
            } else if (mode == "none") {
                o.start = StartMode::none;
            } else {
                throw UsageError("--start: expected c, nak, junk or none, got \"" + std::string(mode) + "\"");
            }
            break;
        }
        case opt_nak_blocks:
            o.nak_blocks = parse_list(id, optarg);
            break;
        case opt_lose_ack:
            o.lose_ack = parse_list(id, optarg);
            break;
        case opt_no_eot_ack:
            o.no_eot_ack = true;
            break;
        case opt_power_off_delay:
            o.power_off_delay = static_cast<int>(parse_long(id, optarg, 0, 3'600'000));
            break;
        case opt_power_on_delay:
            o.power_on_delay = static_cast<int>(parse_long(id, optarg, 0, 3'600'000));
            break;
        case opt_no_power_off:
            o.power_off = false;
            break;
        case opt_no_power_on:
            o.power_on = false;
            break;
        case opt_seed: {
            errno = 0;
            char* end = nullptr;
            o.seed = std::strtoull(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-') {
                throw UsageError(std::string("--seed: expected a whole number, got \"") + optarg + "\"");
            }
            break;
        }
        case opt_flip_rate:
            o.flip_rate = parse_rate(id, optarg);
            break;
        case opt_drop_ack_rate:
            o.drop_ack_rate = parse_rate(id, optarg);
            break;
        case opt_delay_ack_rate:
            o.delay_ack_rate = parse_rate(id, optarg);
            break;
        case opt_delay_ack_ms:
            o.delay_ack_ms = static_cast<int>(parse_long(id, optarg, 0, 600'000));
            break;
        case opt_stray_rate:
            o.stray_rate = parse_rate(id, optarg);
            break;
        case opt_junk_rate:
            o.junk_rate = parse_rate(id, optarg);
            break;
        case opt_hangup: {
            const std::string_view when(optarg);
            if (when == "ati") {
                o.hangup = HangupPoint::ati;
            } else if (when == "listing") {
                o.hangup = HangupPoint::listing;
            } else if (when == "update") {
                o.hangup = HangupPoint::update;
            } else if (when == "verdict") {
                o.hangup = HangupPoint::verdict;
            } else if (when.substr(0, 9) == "transfer:") {
                o.hangup = HangupPoint::transfer;
                o.hangup_blocks = parse_long(id, std::string(when.substr(9)).c_str(), 0, 1L << 30);
            } else {
                throw UsageError("--hangup: expected ati, listing, update, transfer:N or verdict, got \"" +
                                 std::string(when) + "\"");
            }
            break;
        }
        case opt_quiet:
            o.quiet = true;
            break;
        case opt_help:
            std::fputs(usage_text().c_str(), stdout);
            return std::nullopt;
        case opt_version:
            std::puts("modem-sim 1.0");
            return std::nullopt;
        case ':':
            throw UsageError(std::string(argv[optind - 1]) + " needs an argument");
        default:
            throw UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc) {
        throw UsageError(std::string("unexpected argument \"") + argv[optind] + "\"");
    }
    return o;
}

} // namespace mf::sim
