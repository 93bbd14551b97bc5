#include "ttyhelper.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "messages.h"

namespace mf {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

int wait_for_input(int fd, int timeout)
{
    check_interrupt();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    pollfd entries[2] = {{fd, POLLIN, 0}, {interrupt_descriptor(), POLLIN, 0}};
    const nfds_t count = interrupt_descriptor() >= 0 ? 2 : 1;
    int left = timeout;
    for (;;) {
        const int result = ::poll(entries, count, left);
        if (result < 0 && errno != EINTR) {
            return result;
        }
        if (result >= 0 && (count == 1 || entries[1].revents == 0)) {
            return result;
        }
        // A termination signal ends the wait; any other signal only resumes it for the time left.
        if (result > 0) {
            drain_interrupt_descriptor(); // before the look at the flag: a signal after it stays visible
        }
        check_interrupt();
        left = timeout < 0 ? -1 : remaining_ms(deadline);
    }
}

bool has_data_before_timeout(int fd, int timeout)
{
    const int result = wait_for_input(fd, timeout);
    if (result < 0) {
        fatal("An error occured while reading from tty device. Error: %s\n", std::strerror(errno));
    }
    return result > 0;
}

bool read_until(int fd, const char* needle, char* buffer, std::size_t buffer_size, int timeout,
                int total_timeout, std::size_t* received_out)
{
    std::size_t received = 0;
    const auto report = [&](bool found) {
        if (received_out != nullptr) {
            *received_out = received;
        }
        return found;
    };
    if (buffer_size == 0) {
        return report(false);
    }
    buffer[0] = '\0';
    const std::string_view wanted(needle);
    // A peer that keeps sending a byte now and then, never the needle, must not hold the
    // collection until the buffer fills: the whole answer has a time limit of its own.
    const auto deadline = Clock::now() + std::chrono::milliseconds(total_timeout);
    while (received + 1 < buffer_size) {
        int wait = timeout;
        if (total_timeout >= 0) {
            const int left = remaining_ms(deadline);
            if (left == 0) {
                return report(false);
            }
            wait = timeout < 0 ? left : std::min(timeout, left);
        }
        if (!has_data_before_timeout(fd, wait)) {
            return report(false);
        }
        const ssize_t n = ::read(fd, buffer + received, buffer_size - 1 - received);
        if (n < 0 && errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (n <= 0) {
            return report(false); // the line has gone away: nothing more will come
        }
        received += static_cast<std::size_t>(n);
        buffer[received] = '\0';
        // Every byte counts: a NUL (a glitch on the line after a reset) hides nothing after it.
        if (std::string_view(buffer, received).find(wanted) != std::string_view::npos) {
            return report(true);
        }
    }
    return report(false);
}

std::optional<termios> set_raw_mode(int fd)
{
    termios original{};
    if (::tcgetattr(fd, &original) != 0) {
        return std::nullopt;
    }
    termios raw = original;
    raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    raw.c_oflag &= ~OPOST;
    raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~(CSIZE | PARENB);
    raw.c_cflag |= CS8 | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &raw);
    return original;
}

void SerialPort::close()
{
    if (fd && saved) {
        ::tcsetattr(fd.get(), TCSANOW, &*saved);
    }
    saved.reset();
    fd.reset();
}

SerialPort open_serial_device(const char* device)
{
    SerialPort port;
    port.fd.reset(::open(device, O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC));
    if (!port.fd) {
        if (errno == EINTR) {
            check_interrupt(); // the open of a tty waiting for carrier was interrupted: no tty error
        }
        fatal("Cannot open serial device %s. Error: %s\n", device, std::strerror(errno));
    }
    // A regular file or a FIFO named as the device would take the AT commands as data (the file
    // grows by "ATI\r\n"): only a character device is used. One that is not a tty (no line
    // attributes) is still used as it is.
    struct stat info {};
    if (::fstat(port.fd.get(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        fatal("Cannot open serial device %s. Error: %s\n", device, std::strerror(ENOTTY));
    }
    port.saved = set_raw_mode(port.fd.get());
    return port;
}

PseudoTerminal open_pseudo_terminal()
{
    PseudoTerminal pty;
    pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[256];
    if (!pty.master || ::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0 ||
        ::ptsname_r(pty.master.get(), name, sizeof name) != 0) {
        const int error = errno;
        pty.master.reset();
        errno = error;
        return pty;
    }
    pty.slave_path = name;
    return pty;
}

void sleep_ms(int ms, bool interruptible)
{
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        if (interruptible) {
            check_interrupt();
        }
    }
    if (interruptible) {
        check_interrupt();
    }
}

} // namespace mf
