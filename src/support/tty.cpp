#include "tty.h"

#include "clock.h"
#include "file.h"
#include "messages.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace mf {

using Clock = std::chrono::steady_clock;

int wait_for_input(int fd, int timeout)
{
    check_interrupt();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    int left = timeout;
    for (;;) {
        // Beside the line: the termination signals, and standard output and error while messages
        // wait for them.
        const auto output = pending_output_descriptors();
        pollfd entries[2 + OUTPUT_STREAMS] = {
            {fd, POLLIN, 0}, {interrupt_descriptor(), POLLIN, 0}, output[0], output[1], output[2]};
        const int result = ::poll(entries, 2 + OUTPUT_STREAMS, left);
        if (result < 0 && errno != EINTR) {
            return result;
        }
        // A termination signal ends the wait; any other signal only resumes it for the time left.
        if (result > 0 && entries[1].revents != 0) {
            drain_interrupt_descriptor(); // before the look at the flag: a signal after it stays visible
        }
        check_interrupt();
        if (result > 0 && entries[0].revents != 0) {
            return 1;
        }
        if (result == 0) {
            return 0;
        }
        if (result > 0 && output_ready(entries + 2)) {
            write_pending_output();
        }
        left = timeout < 0 ? -1 : remaining_ms(deadline);
        if (timeout >= 0 && left == 0) {
            return 0;
        }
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

bool read_until(int fd, const char *needle, char *buffer, std::size_t buffer_size, int timeout,
                int total_timeout, std::size_t *received_out)
{
    const std::string_view wanted(needle);
    // Every byte counts: a NUL (a glitch on the line after a reset) hides nothing after it.
    return read_until(
        fd, [wanted](std::string_view answer) { return answer.find(wanted) != std::string_view::npos; },
        buffer, buffer_size, timeout, total_timeout, received_out);
}

bool read_until(int fd, const std::function<bool(std::string_view)> &complete, char *buffer,
                std::size_t buffer_size, int timeout, int total_timeout, std::size_t *received_out)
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
        if (complete(std::string_view(buffer, received))) {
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
    if (fd && pending_interrupt() != 0) {
        // Output the line holds back (hardware flow control held) would keep close() waiting for
        // the port's closing time, 30 s as a rule: after a termination signal it gets a moment.
        settle_output(fd.get(), SETTLE_LIMIT);
    }
    if (fd && saved) {
        ::tcsetattr(fd.get(), TCSANOW, &*saved);
    }
    saved.reset();
    fd.reset();
}

std::optional<std::string> not_a_modem_port(dev_t device, const char *sysfs_dev_char)
{
    // The link "subsystem" leads to the subsystem's directory (../../../../class/mem): its last
    // component is the name.
    const std::string link = format_str("%s/%u:%u/subsystem", sysfs_dev_char, major(device), minor(device));
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) {
        return std::nullopt;
    }
    const std::string subsystem = path_basename(std::string_view(target, static_cast<std::size_t>(n)));
    for (const std::string_view port : {"tty", "usbmisc", "wwan"}) {
        if (subsystem == port) {
            return std::nullopt;
        }
    }
    return format_str("not a modem port (a %s device)", printable(subsystem).c_str());
}

SerialPort open_serial_device(const char *device, const char *sysfs_dev_char)
{
    const auto refuse_unless_modem_port = [&](dev_t number) {
        if (sysfs_dev_char == nullptr) {
            return;
        }
        if (const auto why = not_a_modem_port(number, sysfs_dev_char)) {
            fatal("Cannot open serial device %s. Error: %s\n", device, why->c_str());
        }
    };
    if (const auto before = look_before_open(device); before && S_ISCHR(before->st_mode)) {
        refuse_unless_modem_port(before->st_rdev);
    }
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
    // What was opened, should the path have changed since the look.
    refuse_unless_modem_port(info.st_rdev);
    port.saved = set_raw_mode(port.fd.get());
    // Non-blocking from here on (the open itself still waits for carrier as a tty's open does): a
    // write to a line whose output is held waits in poll(), where a termination signal ends it.
    // Every read follows a wait that saw input.
    ::fcntl(port.fd.get(), F_SETFL, ::fcntl(port.fd.get(), F_GETFL) | O_NONBLOCK);
    return port;
}

namespace {

// Waits until the line `fd` can take more output, until `deadline` when one is given. A
// termination signal throws Interrupted, unless there is a deadline: then only a second one ends the
// wait. True when there is room.
bool wait_for_room(int fd, std::optional<Clock::time_point> deadline)
{
    for (;;) {
        int left = -1;
        if (deadline) {
            left = remaining_ms(*deadline);
            if (left == 0 || interrupt_repeated()) {
                return false;
            }
        }
        const auto output = pending_output_descriptors();
        pollfd entries[2 + OUTPUT_STREAMS] = {
            {fd, POLLOUT, 0}, {interrupt_descriptor(), POLLIN, 0}, output[0], output[1], output[2]};
        const int result = ::poll(entries, 2 + OUTPUT_STREAMS, left);
        if (result < 0 && errno != EINTR) {
            return false;
        }
        if (result > 0 && entries[0].revents != 0) {
            return (entries[0].revents & POLLOUT) != 0; // a hang-up or error takes nothing more
        }
        if (result > 0 && output_ready(entries + 2)) {
            write_pending_output();
        }
        if (result > 0 && entries[1].revents != 0) {
            drain_interrupt_descriptor();
        }
        if (!deadline) {
            check_interrupt();
        }
    }
}

} // namespace

bool write_to_line(int fd, std::string_view data,
                   std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (!deadline) {
                check_interrupt();
            } else if (interrupt_repeated()) {
                return false;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room(fd, deadline)) {
            continue;
        }
        return false;
    }
    return true;
}

void settle_output(int fd, int limit)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
    int queued = 0;
    while (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        if (remaining_ms(deadline) == 0 || interrupt_repeated()) {
            ::tcflush(fd, TCOFLUSH);
            return;
        }
        sleep_ms(std::min(10, remaining_ms(deadline)), false);
    }
}

} // namespace mf
