#include "stop.h"

#include "file.h"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace mf::sim {

void signal_eventfd(int fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

Stop::Stop() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Stop::request()
{
    requested_ = true;
    signal_eventfd(fd_.get());
}

bool Stop::sleep_until(Clock::time_point deadline) const
{
    for (;;) {
        if (requested()) {
            return false;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return true;
        }
        if (left > std::chrono::milliseconds(2)) {
            // Coarse part: a poll on the stop descriptor, so a stop ends the wait at once.
            pollfd entry{fd_.get(), POLLIN, 0};
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() - 1;
            ::poll(&entry, 1, static_cast<int>(ms));
            continue;
        }
        // Fine part: an absolute sleep on the monotonic clock, which steady_clock is on Linux.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        timespec until{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
}

bool write_fully(int fd, const void *data, std::size_t size, const Stop &stop)
{
    return write_all(fd, data, size, [&stop, fd] {
        pollfd entries[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
        ::poll(entries, 2, 100);
        return !stop.requested();
    });
}

} // namespace mf::sim
