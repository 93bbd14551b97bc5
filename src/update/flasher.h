// The update tool: command line, update sequence and the AT dialogue with the modem.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "ttyhelper.h"
#include "xmodem.h"

namespace mf {

constexpr int CHECKSUM_LENGTH = 32;
constexpr int POWER_OFF_DURATION = 120; // s
constexpr int POWER_ON_DURATION = 120;  // s
constexpr int AT_RESPONSE_TIMEOUT = 5000;   // ms of silence allowed within an AT answer
constexpr int UPDATE_VERDICT_TIMEOUT = 10000; // ms of silence allowed before the final "OK"
// ms for a whole AT answer (identification, listing, update start), however it trickles in: in
// update mode a modem sends "C" every few seconds, which would keep every silence short.
constexpr int AT_ANSWER_LIMIT = 60000;
constexpr std::size_t PATH_BUFFER_SIZE = 4096;
constexpr std::size_t RESPONSE_BUFFER_SIZE = 1024;

// The restart watch: where the tty class lives in sysfs, the two durations (in ticks) and
// the length of one tick. The binary uses the defaults.
struct restart_options {
    const char* sysfs_tty = "/sys/class/tty";
    const char* sysfs_dev_char = "/sys/dev/char"; // entries by device number, MAJOR:MINOR
    int power_off_duration = POWER_OFF_DURATION;
    int power_on_duration = POWER_ON_DURATION;
    std::chrono::milliseconds tick = std::chrono::seconds(1);
};

struct flasher_options {
    int at_timeout = AT_RESPONSE_TIMEOUT;
    int at_answer_limit = AT_ANSWER_LIMIT;
    int verdict_timeout = UPDATE_VERDICT_TIMEOUT;
    xmodem_options xmodem;
    restart_options restart;
};

// The program: parses the command line and runs the update. Returns the exit status.
int run(int argc, char** argv);

// Runs the update sequence for the tty at `device` with the package in `mountpoint`.
// Returns when it ran to its end; every failure throws Fatal.
void flasher(const char* device, const char* mountpoint, const flasher_options& options = {});

// Package inputs. Each throws Fatal with its message on failure.
std::string read_checksum(const char* mountpoint);
std::string read_targets(const char* mountpoint);
Fd open_firmware_file(const char* mountpoint);

// Modem dialogue. Each throws Fatal with its message when the answer is not the expected one.
// `timeout` bounds each silence within an answer, `answer_limit` the whole answer (ms); the answer is
// searched as bytes, NULs included.
void assert_device_matches_any_target(int fd, const std::string& targets,
                                      int timeout = AT_RESPONSE_TIMEOUT, int answer_limit = AT_ANSWER_LIMIT);
void check_cache_partition(int serial_fd, int timeout = AT_RESPONSE_TIMEOUT, int answer_limit = AT_ANSWER_LIMIT);
void start_update_and_transmit_firmware(int serial_fd, int firmware_fd, const char* checksum,
                                        const flasher_options& options = {});
// Watches the modem's device directory go and come back. `device` is the tty's name; `tty_device`
// the opened tty's device number (0: unknown), whose entry under options.sysfs_dev_char is
// preferred to the one found by the name.
void wait_for_modem_restart(const char* device, const restart_options& options = {}, dev_t tty_device = 0);

// --- Operator aids on standard error (standard output carries only the tool's messages) ---

// The transfer's progress as one line: percent, bytes sent of the image size, throughput, time left
// and the count of re-sent blocks. `elapsed` is the time since the transfer started. The last report
// (progress.finished) shows the total time and the outcome instead of the time left.
std::string format_progress(const xmodem_progress& progress, std::chrono::milliseconds elapsed);

// A handler for xmodem_options::on_progress that keeps one progress line on the terminal `fd`:
// redrawn in place at most once per `interval`, erased whenever say() prints a message, and ended
// with a line end when the transfer ends (after a failure that a message already explained, the
// erased line is not drawn again).
std::function<void(const xmodem_progress&)>
progress_display(int fd, std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// A process other than this one that has the tty open.
struct port_user {
    pid_t pid;
    std::string command; // from /proc/<pid>/comm
};

// The other processes that have the device behind `fd` open, found by comparing the device number
// with the target of every descriptor under `proc`/<pid>/fd. This process and its ancestors (which
// wait for it) are left out, and so are processes whose descriptors cannot be read. Empty when
// `fd` is not a device.
std::vector<port_user> find_other_port_users(int fd, const char* proc = "/proc");

// `text` with every byte that is not printable ASCII shown as "\xNN", and "\" as "\\".
std::string printable(std::string_view text);

// Prints a warning on standard error naming every other process that has `device` (open as `fd`)
// open: their commands on the port would disturb the update. The update goes on. The names are
// shown with printable(), so that no process can send control sequences to the terminal.
void warn_about_other_port_users(const char* device, int fd);

} // namespace mf
