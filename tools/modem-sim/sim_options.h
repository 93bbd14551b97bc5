// Command line of modem-sim: what the simulated modem answers, how its line behaves, which faults it injects.
#pragma once

#include "sim_error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mf::sim {

// What the modem sends when its XMODEM receiver starts (instead of the normal "C" requests).
enum class StartMode { c, nak, junk, none };

// The USB device above the modem's tty in sysfs: none (a board's UART), cdc-acm (ttyACM) or a
// four-port usb-serial modem (ttyUSB, the `option` driver).
enum class UsbLayout { none, cdc_acm, usb_serial };

// Where the modem hangs up the line (closes the pseudo-terminal).
enum class HangupPoint { never, ati, listing, update, transfer, verdict };

struct Options {
    // Line.
    std::string link;   // symbolic link to the tty, "" = none
    std::string ready;  // file that receives the tty path once the modem answers
    std::string record; // file that receives every byte from the host
    // File that receives every byte from the host after the restart ("" = `record` gets them).
    std::string record_after;
    std::string report; // key=value summary
    std::string save;   // file that receives the received image (pad bytes included)
    bool sysfs = false; // manage <sysfs_root>/<name>/device
    std::string sysfs_root = "/sys/class/tty";
    bool sysfs_root_given = false;
    long baud = 0;       // 0 = as fast as the pseudo-terminal goes
    int timeout_s = 900; // exit 3 when still running after this many seconds
    int linger_s = 5;    // after the restart: wait this long for the host to close the line
    bool quiet = false;
    // With a USB layout: the directory (a private /dev) where each tty is bound under its name.
    std::string dev;

    // Dialogue. Answers are raw bytes (escapes decoded); "" means silence.
    std::string on_ati = "\r\nSimCell SIM-4G 1.0\r\n\r\nOK\r\n";
    std::string on_listing = "\r\n+ULSTFILE: 1\r\n\r\nOK\r\n";
    std::string on_update = "\r\nONGOING\r\n";
    std::optional<std::string> verdict; // unset = "auto"
    bool echo = false;
    std::size_t split_bytes = 0; // 0 = answers in one write
    int split_ms = 0;
    std::optional<std::string> unsolicited;

    // XMODEM.
    StartMode start = StartMode::c;
    std::set<long> nak_blocks; // 1 = first block of the transfer
    std::set<long> lose_ack;
    bool no_eot_ack = false;

    // Restart.
    int power_off_delay = 300; // ms after the verdict
    // ms after the power-off. The updater looks once a second: a shorter absence can pass unseen.
    int power_on_delay = 1500;
    bool power_off = true;
    bool power_on = true;

    // After the restart: the restarted modem on the tty that came back.
    std::optional<std::string> on_ati_after; // unset = the answer to ATI before the update
    bool fallback = false;                   // comes back with the old firmware (old ATI answer)
    int at_ready_delay = 0;                  // ms after the restart without any answer
    int at_error_after_restart = 0;          // ms after the restart with ERROR to every command
    bool silent_after_restart = false;       // no answer at all after the restart

    // USB (with a layout other than none: the device tree of a real board's modem).
    UsbLayout usb = UsbLayout::none;
    int at_port = 2;                // usb-serial: the interface of the AT port (cdc-acm: 0)
    int tty_delay = 0;              // ms between the interfaces' return and their ttys'
    bool return_on_peer = false;    // comes back on the USB 3 peer of its port
    bool return_without_at = false; // comes back without the AT port's interface
    bool twin = false;              // a second modem of the same kind on the next port
    // Where the modem is and who it says it is, so that modem-sims sharing a sysfs tree are distinct
    // modems: its bus (0: by the layout, 1 for cdc-acm, 2 for usb-serial; its USB 3 peer bus is this
    // plus 2), its port on that bus, its serial, and the lowest tty number its ttys take.
    int usb_bus = 0;
    int usb_port = 1;
    std::string serial = "SIM4G00001";
    int first_tty = 0;

    // Random faults.
    std::uint64_t seed = 1;
    double flip_rate = 0;
    double drop_ack_rate = 0;
    double delay_ack_rate = 0;
    int delay_ack_ms = 1500;
    double stray_rate = 0;
    double junk_rate = 0;
    HangupPoint hangup = HangupPoint::never;
    long hangup_blocks = 0; // with HangupPoint::transfer

    bool operator==(const Options &) const = default;
};

// What a command line asks for: a session with these options, or, after --help or --version,
// only `text` on standard output and exit status 0.
struct CommandLine {
    Options options;
    std::optional<std::string> text;
};

// Reads the command line with getopt_long: long options only, unique abbreviations and
// --name=value accepted, options and other arguments in any order (argv may be permuted).
// Stops at --help or --version. Throws UsageError.
CommandLine parse_options(int argc, char **argv);

// The --help text.
std::string usage_text();

} // namespace mf::sim
