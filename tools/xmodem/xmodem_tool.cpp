#include "xmodem_tool.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fd.h"
#include "flasher.h"
#include "strhelper.h"
#include "ttyhelper.h"
#include "xmodem.h"

namespace mf {

namespace {

enum class Direction { send, receive };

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
    try {
        Fd file;
        SerialPort serial;
        bool ok = false;
        if (direction == Direction::send) {
            file.reset(::open(path, O_RDONLY | O_CLOEXEC));
            if (!file) {
                fatal("Cannot open %s. Error: %s\n", path, std::strerror(errno));
            }
            serial = open_serial_device(device);
            // The receiver's first byte decides how the transfer starts: nothing older may pass for it.
            ::tcflush(serial.fd.get(), TCIFLUSH);
            ok = xmodem_transmit(serial.fd.get(), file.get());
        } else {
            // The tty first, so that a wrong device leaves FILE untouched.
            serial = open_serial_device(device);
            file.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (!file) {
                fatal("Cannot open %s. Error: %s\n", path, std::strerror(errno));
            }
            ::tcflush(serial.fd.get(), TCIFLUSH);
            ok = xmodem_receive(serial.fd.get(), file.get());
        }
        if (!ok) {
            fatal("XModem transfer failed\n");
        }
        return 0;
    } catch (const Fatal& failure) {
        std::fputs(failure.what(), stdout);
        std::fflush(stdout);
        return 1;
    } catch (const Interrupted& interrupted) {
        say("XModem transfer interrupted by signal %d\n", interrupted.signal());
        return 1;
    }
}

} // namespace

int run_xmodem_send(int argc, char** argv) { return run_tool(Direction::send, argc, argv); }

int run_xmodem_recv(int argc, char** argv) { return run_tool(Direction::receive, argc, argv); }

} // namespace mf
