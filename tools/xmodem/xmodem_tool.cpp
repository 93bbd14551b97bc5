#include "xmodem_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fd.h"
#include "flasher.h"
#include "strhelper.h"
#include "ttyhelper.h"
#include "xmodem.h"

namespace mf {

namespace {

enum class Direction { send, receive };

// CAN bytes in a row tell an XMODEM peer that the transfer is over; most peers stop at two. More
// are sent so that a few lost on the line still leave two behind each other.
constexpr int CANCEL_BYTES = 8;

// Ends the peer's side of a transfer that failed here, so that it stops at once instead of
// waiting out its own time limits. Closing the tty afterwards lets the bytes go out first.
void cancel_peer(int serial_fd)
{
    const std::string cancel(CANCEL_BYTES, static_cast<char>(XMODEM_CANCEL));
    [[maybe_unused]] const ssize_t written = ::write(serial_fd, cancel.data(), cancel.size());
}

// Opens FILE for sending. Only a regular file is sent: its type is looked at before it is opened,
// since a FIFO or socket could block the open or the reads, and opening a device can have effects.
Fd open_file_to_send(const char* path)
{
    struct stat info {};
    if (::stat(path, &info) != 0) {
        fatal("Cannot open %s. Error: %s\n", path, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        fatal("Cannot open %s. Error: %s\n", path, "not a regular file");
    }
    // O_NONBLOCK only for the open, in case a FIFO took the file's place meanwhile.
    Fd file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        fatal("Cannot open %s. Error: %s\n", path, std::strerror(errno));
    }
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fatal("Cannot open %s. Error: %s\n", path, "not a regular file");
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// Opens FILE and the tty the way the update tool does, runs the transfer and turns the
// outcome into the exit status. Every message goes to standard output.
int run_tool(Direction direction, int argc, char** argv)
{
    const char* name = direction == Direction::send ? "xmodem-send" : "xmodem-recv";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        say("Usage: %s DEVICE FILE\n", name);
        return 0;
    }
    if (argc != 3) {
        say("Usage: %s DEVICE FILE\n", name);
        return 1;
    }
    const char* device = argv[1];
    const char* path = argv[2];
    install_interrupt_handlers();
    Fd file;
    SerialPort serial;
    // Set once the transfer is under way: from then on a failure here cancels the peer.
    bool started = false;
    try {
        bool ok = false;
        if (direction == Direction::send) {
            file = open_file_to_send(path);
            serial = open_serial_device(device);
            // The receiver's first byte decides how the transfer starts: nothing older may pass for it.
            ::tcflush(serial.fd.get(), TCIFLUSH);
            started = true;
            ok = xmodem_transmit(serial.fd.get(), file.get());
        } else {
            // The tty first, so that a wrong device leaves FILE untouched.
            serial = open_serial_device(device);
            file.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (!file) {
                fatal("Cannot open %s. Error: %s\n", path, std::strerror(errno));
            }
            ::tcflush(serial.fd.get(), TCIFLUSH);
            started = true;
            ok = xmodem_receive(serial.fd.get(), file.get());
        }
        if (!ok) {
            fatal("XModem transfer failed\n");
        }
        return 0;
    } catch (const Fatal& failure) {
        if (started) {
            cancel_peer(serial.fd.get());
        }
        std::fputs(failure.what(), stdout);
        std::fflush(stdout);
        return 1;
    } catch (const Interrupted& interrupted) {
        if (started) {
            cancel_peer(serial.fd.get());
        }
        say("XModem transfer interrupted by signal %d\n", interrupted.signal());
        return 1;
    }
}

} // namespace

int run_xmodem_send(int argc, char** argv) { return run_tool(Direction::send, argc, argv); }

int run_xmodem_recv(int argc, char** argv) { return run_tool(Direction::receive, argc, argv); }

} // namespace mf
