#include "xmodem_tool.h"

#include "fd.h"
#include "file.h"
#include "messages.h"
#include "sender_steps.h"
#include "text.h"
#include "tty.h"
#include "xmodem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace mf {

namespace {

enum class Direction { send, receive };

// Takes the input already waiting on `fd` (only what is there now, so a receiver that keeps
// talking cannot hold the start up) and returns its last byte: what the receiver said most
// recently, everything before it being stale. -1 when nothing was waiting, or when the device
// cannot tell how much is waiting or stops delivering it (hung up): the caller then starts as if
// nothing had been said.
int take_waiting_input(int fd)
{
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) {
        return -1;
    }
    int last = -1;
    std::uint8_t buffer[4096];
    while (waiting > 0 && has_data_before_timeout(fd, 0)) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, static_cast<std::size_t>(waiting)));
        if (n > 0) {
            last = buffer[n - 1];
            waiting -= static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            check_interrupt();
        } else {
            return -1;
        }
    }
    return last;
}

// A descriptor from which `byte` can be read once: the tty cannot take back a byte already read
// from it. Not open when no pipe could be made.
Fd replay(std::uint8_t byte)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return Fd();
    }
    Fd read_end(ends[0]);
    const Fd write_end(ends[1]);
    if (::write(write_end.get(), &byte, 1) != 1) {
        return Fd();
    }
    return read_end;
}

// The module's options, with what a transfer reports printed as it happens.
XmodemOptions printing_events()
{
    XmodemOptions options;
    options.on_event = [](const XmodemEvent &event) {
        if (const std::string text = xmodem_message(event); !text.empty()) {
            say("%s", text.c_str());
        }
    };
    return options;
}

// Sends the file to the receiver on the tty. The receiver may be started first and ask for the
// transfer ("C") before this tool opens the tty; such a request, when it is the last thing said,
// is acted on at once, judged by the sender's own start step exactly as a later one would be
// (NAK, the request for the plain checksum, is refused the same way). Anything else waiting is
// stale and goes, and the sender waits for the receiver's request as usual. `sending` is set
// once the start wait is over: from then on a frame or EOT is nearly always awaiting its answer.
XmodemResult send_file(int serial_fd, int file_fd, bool &sending)
{
    XmodemOptions options = printing_events();
    const int last = take_waiting_input(serial_fd);
    if (last == XMODEM_CRC_REQUEST || last == xmodem_byte(_xmodem_msg_type::NOT_ACKNOWLEDGED)) {
        if (const Fd request = replay(static_cast<std::uint8_t>(last))) {
            if (XmodemResult started = wait_for_receiver_to_start(request.get(), options); !started) {
                return started;
            }
            sending = true;
            if (XmodemResult sent = transfer_file(serial_fd, file_fd, options); !sent) {
                return sent;
            }
            return end_transmission(serial_fd, options);
        }
    }
    // The receiver's first byte decides how the transfer starts: nothing older may pass for it.
    ::tcflush(serial_fd, TCIFLUSH);
    options.on_progress = [&sending](const XmodemProgress &progress) {
        sending = sending || progress.started;
    };
    return xmodem_transmit(serial_fd, file_fd, options);
}

// CAN bytes in a row tell an XMODEM peer that the transfer is over; most peers stop at two. More
// are sent so that a few lost on the line still leave two behind each other: a peer here is any
// XMODEM program, on lines the updater's modem never sees, so more than the cancel sequence's.
constexpr int CANCEL_BYTES = 8;

// Waits, at most as long as the sender waits for an answer, until the receiver has answered the
// frame (or EOT) that a signal left unanswered. A receiver drops its unread input right after
// each answer, its guard against line noise: a cancel that arrives while it still checks the
// frame goes with it, and the receiver then waits out its time limits for the next frame. After
// the answer the cancel arrives where the next frame would have, when the receiver reads. The
// answer itself stays unread; a further signal ends the wait.
void await_answer(int serial_fd)
{
    pollfd entry{serial_fd, POLLIN, 0};
    [[maybe_unused]] const int ready = ::poll(&entry, 1, XmodemOptions{}.ack_timeout);
}

// Ends the peer's side of a transfer that failed here, so that it stops at once instead of
// waiting out its own time limits. Closing the tty afterwards lets the bytes go out first.
void cancel_peer(int serial_fd)
{
    write_to_line(serial_fd, xmodem_cancel_bytes(CANCEL_BYTES),
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(XmodemOptions{}.cancel_limit));
}

// Opens FILE for sending. Only a regular file is sent: its type is looked at before it is opened,
// since a FIFO or socket could block the open or the reads, and opening a device can have effects.
Fd open_file_to_send(const char *path)
{
    const auto before = look_before_open(path);
    if (!before) {
        fatal("Cannot open %s. Error: %s\n", path, std::strerror(errno));
    }
    if (!S_ISREG(before->st_mode)) {
        fatal("Cannot open %s. Error: %s\n", path, "not a regular file");
    }
    // O_NONBLOCK only for the open, in case a FIFO took the file's place meanwhile.
    Fd file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        fatal("Cannot open %s. Error: %s\n", path, std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fatal("Cannot open %s. Error: %s\n", path, "not a regular file");
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// Opens FILE and the tty the way the update tool does, runs the transfer and turns the
// outcome into the exit status. Every message goes to standard output.
int run_tool(Direction direction, int argc, char **argv)
{
    const char *name = direction == Direction::send ? "xmodem-send" : "xmodem-recv";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        say("Usage: %s DEVICE FILE\n", name);
        return 0;
    }
    if (argc != 3) {
        say("Usage: %s DEVICE FILE\n", name);
        return 1;
    }
    const char *device = argv[1];
    const char *path = argv[2];
    install_interrupt_handlers();
    return run_program([direction, device, path] {
        Fd file;
        SerialPort serial;
        // Set once the transfer is under way: from then on a failure here cancels the peer, and an
        // interruption is reported like any other failure of the transfer. Before, an interruption
        // ends the tool silently, as it ends the update tool.
        bool started = false;
        // Set once the sender is past the start wait (see send_file).
        bool sending = false;
        try {
            bool ok = false;
            if (direction == Direction::send) {
                file = open_file_to_send(path);
                serial = open_serial_device(device);
                started = true;
                ok = static_cast<bool>(send_file(serial.fd.get(), file.get(), sending));
            } else {
                // The tty first, so that a wrong device leaves FILE untouched.
                serial = open_serial_device(device);
                file.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
                if (!file) {
                    fatal("Cannot open %s. Error: %s\n", path, std::strerror(errno));
                }
                ::tcflush(serial.fd.get(), TCIFLUSH);
                started = true;
                ok = static_cast<bool>(xmodem_receive(serial.fd.get(), file.get(), printing_events()));
            }
            if (!ok) {
                fatal("XModem transfer failed\n");
            }
            return 0;
        } catch (const Fatal &failure) {
            if (started) {
                cancel_peer(serial.fd.get());
            }
            // Told before the tty is released: closing it can wait for output to drain.
            failure.report();
            throw;
        } catch (const Interrupted &interrupted) {
            if (!started) {
                throw;
            }
            if (sending) {
                await_answer(serial.fd.get());
            }
            cancel_peer(serial.fd.get());
            const Fatal failure(
                format_str("XModem transfer interrupted by signal %d\n", interrupted.signal()));
            failure.report();
            throw failure;
        }
    });
}

} // namespace

int run_xmodem_send(int argc, char **argv)
{
    return run_tool(Direction::send, argc, argv);
}

int run_xmodem_recv(int argc, char **argv)
{
    return run_tool(Direction::receive, argc, argv);
}

} // namespace mf
