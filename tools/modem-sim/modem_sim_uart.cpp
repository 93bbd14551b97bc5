// libmodem-sim-uart.so: a serial port's transmit queue for a program on a pseudo-terminal.
//
// A pseudo-terminal passes written bytes on at once, so tcdrain() on it returns at once. modem-sim
// paces its line (--baud) after it has taken the bytes, and a host that waits for its output to
// leave the line would, on a pseudo-terminal, wait for nothing. Preloaded into the host program
// (simulate.sh --uart), this library lets the bytes written to a tty (any descriptor above 2 that
// is a terminal) leave at MODEM_SIM_UART_BAUD baud, 10 bits a byte, one write after the other, and
// makes tcdrain() wait until the last of them would have left, as a UART's driver does. Without
// the variable (or with 0) it changes nothing.
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <errno.h>
#include <map>
#include <mutex>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

long line_baud()
{
    static const long baud = [] {
        const char *text = std::getenv("MODEM_SIM_UART_BAUD");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
    }();
    return baud;
}

std::int64_t now_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::mutex lock;
std::map<int, std::int64_t> line_free_at; // per descriptor: when its last byte has left (ns)

template <class Function> Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    static const Write real_write = next_definition<Write>("write");
    const ssize_t written = real_write(fd, data, size);
    if (written > 0 && line_baud() > 0 && fd > 2) {
        const int saved_errno = errno;
        if (::isatty(fd)) {
            const std::int64_t line_time = static_cast<std::int64_t>(written) * 10'000'000'000 / line_baud();
            const std::lock_guard<std::mutex> guard(lock);
            std::int64_t &free_at = line_free_at[fd];
            const std::int64_t now = now_ns();
            free_at = (free_at > now ? free_at : now) + line_time;
        }
        errno = saved_errno;
    }
    return written;
}

extern "C" int tcdrain(int fd)
{
    using Drain = int (*)(int);
    static const Drain real_drain = next_definition<Drain>("tcdrain");
    std::int64_t until = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (const auto entry = line_free_at.find(fd); entry != line_free_at.end()) {
            until = entry->second;
        }
    }
    if (until > now_ns()) {
        const timespec at{static_cast<time_t>(until / 1'000'000'000),
                          static_cast<long>(until % 1'000'000'000)};
        // Interrupted like the real one: -1 with EINTR, the rest of the wait left for the next call.
        if (const int result = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr); result != 0) {
            errno = result;
            return -1;
        }
    }
    return real_drain(fd);
}
