// The serial line: waiting for input with a time limit, collecting answers, writing with a
// deadline, raw mode, opening a port.
#pragma once

#include "fd.h"
#include "signals.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>

namespace mf {

// True when `fd` became readable (or reported a hang-up or error) within `timeout` ms, false when
// the time ran out. A failing wait throws Fatal ("An error occured while reading from tty device...").
// Throws Interrupted when a termination signal is pending.
bool has_data_before_timeout(int fd, int timeout);

// The wait behind has_data_before_timeout: poll's count for `fd` (positive when readable or hung
// up, 0 when `timeout` ms ran out), or -1 with errno set when waiting failed. Another signal only
// resumes the wait for the time left; a termination signal throws Interrupted.
int wait_for_input(int fd, int timeout);

// Collects input from `fd` into `buffer` (kept NUL-terminated, at most buffer_size - 1 bytes) until
// the bytes received so far contain `needle`; a NUL received from the peer is a byte like any other
// and hides nothing from the search. Each wait for input is limited to `timeout` ms, and the whole
// collection to `total_timeout` ms (negative: no limit beyond the waits). False when a wait or the
// total time ran out, the buffer filled up, or the line delivered no bytes (hung up). `received`,
// when given, gets the count of bytes held in `buffer` (which may contain NULs).
bool read_until(int fd, const char *needle, char *buffer, std::size_t buffer_size, int timeout,
                int total_timeout = -1, std::size_t *received = nullptr);
// The same, until `complete` says the bytes received so far (NULs included) are the whole answer.
bool read_until(int fd, const std::function<bool(std::string_view)> &complete, char *buffer,
                std::size_t buffer_size, int timeout, int total_timeout = -1,
                std::size_t *received = nullptr);

// Writes all of `data` to the line `fd`. While the line takes nothing more (its output held, or a
// slow line with a full buffer) it waits for room, for as long as it takes; a termination signal
// ends that wait with Interrupted. With a `deadline` (the cancel sequence, the end of a run) the
// waits end there instead, or at once after a second termination signal, and a termination signal
// already taken does not interrupt. False when the write failed or was given up.
bool write_to_line(int fd, std::string_view data,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// How long a line's held-back output gets to leave before it is dropped (ms).
constexpr int SETTLE_LIMIT = 1000;
// Waits at most `limit` ms (not at all after a second termination signal) for the output queued on
// the line `fd` to leave, then drops what is still there (TCOFLUSH): output held back by flow
// control, which would come out later in front of anything written now.
void settle_output(int fd, int limit);

// Puts the tty behind `fd` in raw 8-bit mode (no echo, no line editing, no CR/LF translation,
// no software flow control, VMIN 1 / VTIME 0), keeping its speed and hardware flow control.
// Returns the previous attributes, or nothing when `fd` is not a tty.
std::optional<termios> set_raw_mode(int fd);

// An open tty: the descriptor and the attributes to restore when it is released.
struct SerialPort {
    SerialPort() = default;
    SerialPort(SerialPort &&) = default;
    SerialPort &operator=(SerialPort &&) = default;
    ~SerialPort() { close(); }

    // Restores the saved attributes (failures ignored, the device may be gone) and closes. After a
    // termination signal, output the line still holds back is given SETTLE_LIMIT, then dropped.
    void close();

    Fd fd;
    std::optional<termios> saved;
};

// Why the character device numbered `device` is no modem port, from its entry under
// `sysfs_dev_char` (sysfs's character devices by MAJOR:MINOR, /sys/dev/char on the host): "not a
// modem port (a mem device)" when the entry's subsystem is another than the ones whose devices carry
// AT commands (tty; usbmisc, a cdc-wdm port; wwan, a WWAN port). Nothing when it may be a modem
// port, also when there is no entry or it names no subsystem (a pseudo-terminal has none).
std::optional<std::string> not_a_modem_port(dev_t device, const char *sysfs_dev_char);

// Opens the tty at `device` read-write (not as controlling terminal) and puts it in raw mode,
// saving its attributes; the descriptor is non-blocking (write with write_to_line). A path that is not a
// character device is refused; a character device that is not a tty is used as it is. With
// `sysfs_dev_char` (see not_a_modem_port; nullptr: not looked at), a character device that is no
// modem port is refused too, before it is opened when its path can be looked at (opening a device can
// have effects of its own), with the reason as the error text. Throws Fatal ("Cannot open serial
// device ...") on failure, Interrupted when a termination signal ended the open.
SerialPort open_serial_device(const char *device, const char *sysfs_dev_char = nullptr);

} // namespace mf
