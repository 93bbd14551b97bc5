/*
 * Gives the simulator's threads their stop request, event mailbox, report output, log and file
 * writing. Stop and Events pair an atomic with an eventfd: the atomic holds the state, the
 * descriptor wakes whoever polls it. Stop leaves its descriptor readable, while Events::take()
 * drains its own for the next post. Report::write() goes through write_file_atomically(), which
 * reuses write_fully() with a Stop that is not requested.
 */
#include "sim_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "file.h"
#include "messages.h"
#include "text.h"

namespace mf::sim {

namespace {

std::atomic<bool> quiet_log{false};

void signal_eventfd(int fd)
{
    const std::uint64_t one = 1;
    // The result can be ignored: a non-blocking eventfd refuses the write only when its count is
    // full, and then it is readable already.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

} // namespace

Stop::Stop() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Stop::request()
{
    // The flag goes first, so a thread woken by the descriptor finds requested() true.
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
            // Rounded down and 1 ms short, to leave the end to the fine part: 10.7 ms left polls
            // for 9. Above 2 ms the result is at least 1, so poll never gets a negative, endless
            // timeout.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() - 1;
            ::poll(&entry, 1, static_cast<int>(ms));
            continue;
        }
        // Fine part: an absolute sleep on the monotonic clock, which steady_clock is on Linux.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        timespec until{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
}

Events::Events() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Events::post(Kind kind)
{
    // Kinds are bits: posting 1 and 8 before a take() yields 9, and the same kind twice counts
    // once.
    pending_.fetch_or(kind);
    signal_eventfd(fd_.get());
}

unsigned Events::take()
{
    std::uint64_t count;
    // Drain first, then take the bits. In the other order, a post between the two steps would lose
    // its wake-up while its bit stayed pending.
    while (::read(fd_.get(), &count, sizeof count) > 0) {
    }
    return pending_.exchange(0);
}

std::string Report::text() const
{
    // A copy made under the lock, which keeps the c_str() pointers valid during formatting. The
    // counters are read separately and may be newer.
    const Fields f = fields();
    return format_str("image_received=%d\nimage_verified=%d\nimage_bytes=%ld\nimage_size=%ld\nblocks_acked=%ld\n"
                      "naks_sent=%ld\nfaults_injected=%ld\ncancel_seen=%d\nverdict=%s\nrestarted=%d\n"
                      "powered_off=%d\nchecksum=%s\nphase=%s\nend=%s\ntty=%s\npower_control_in_update=%s\n"
                      "other_port_bytes=%ld\n",
                      f.image_received, f.image_verified, f.image_bytes, f.image_size, blocks_acked.load(),
                      naks_sent.load(), faults_injected.load(), cancel_seen.load(), f.verdict.c_str(),
                      f.restarted, f.powered_off, f.checksum.c_str(), f.phase.c_str(), f.end.c_str(), f.tty.c_str(),
                      f.power_control_in_update.c_str(), other_port_bytes.load());
}

void Report::write() const
{
    if (path_.empty()) {
        return;
    }
    // Held across text() as well, so an older snapshot cannot replace a newer one, and two threads
    // do not share the temporary file, whose name differs only by process.
    std::lock_guard lock(write_mutex_);
    write_file_atomically(path_, text());
}

bool write_fully(int fd, const void* data, std::size_t size, const Stop& stop)
{
    return write_all(fd, data, size, [&stop, fd] {
        pollfd entries[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
        ::poll(entries, 2, 100);
        return !stop.requested();
    });
}

void set_quiet(bool quiet) { quiet_log = quiet; }

void log_line(const char* fmt, ...)
{
    if (quiet_log) {
        return;
    }
    char text[2048];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // Set by the first line that is not suppressed, so times count from there.
    static const Clock::time_point started = Clock::now();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    say("modem-sim: %8.3f %s\n", seconds, text);
}

std::string printable(std::string_view bytes, std::size_t limit)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Tested before each byte, so an escape is never split but may pass the limit: with 80, an
        // escape begun at 79 ends at 83, before the dots.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += format_str("\\x%02x", c);
        }
    }
    return out;
}

bool write_file_atomically(const std::string& path, std::string_view content)
{
    // Same directory as the target, because rename() cannot cross file systems.
    const std::string temporary = path + format_str(".tmp.%d", static_cast<int>(::getpid()));
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        return false;
    }
    Stop never;
    const bool written = write_fully(fd.get(), content.data(), content.size(), never);
    fd.reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace mf::sim
