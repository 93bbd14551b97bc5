/*
 * Waits for, collects and times serial-line input so that a termination signal can cut the work
 * short. The signal handler only stores the signal number in a shared flag; check_interrupt()
 * later turns it into an Interrupted exception in ordinary code. read_until() gets its bytes
 * through has_data_before_timeout(), so both end that way. The handlers must be installed first,
 * or the flag is never set.
 */
#include "ttyhelper.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

#include "strhelper.h"

namespace mf {

namespace {

volatile std::sig_atomic_t interrupt_signal = 0;

void record_signal(int signal) { interrupt_signal = signal; }

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1 and a wait does not end before its deadline; a deadline
// already passed gives 0.
int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

void install_interrupt_handlers()
{
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked wait returns with EINTR and sees the flag
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

int pending_interrupt() { return interrupt_signal; }

// Leaves the flag set, so later checks throw again until clear_interrupt() is called.
void check_interrupt()
{
    if (interrupt_signal != 0) {
        throw Interrupted(interrupt_signal);
    }
}

void clear_interrupt() { interrupt_signal = 0; }

bool has_data_before_timeout(int fd, int timeout)
{
    // The termination signals stay blocked from each look at the flag until ppoll() waits, which
    // unblocks them atomically: a signal arriving just before the wait ends it at once instead of
    // going unnoticed for the whole timeout.
    sigset_t termination;
    sigemptyset(&termination);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&termination, signal);
    }
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &termination, &previous);
    // Puts the caller's signal mask back on every way out, including when check_interrupt()
    // throws.
    struct MaskRestore {
        const sigset_t& mask;
        ~MaskRestore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    pollfd entry{fd, POLLIN, 0};
    int result;
    // A signal that is not a termination request only restarts the wait for the time left.
    do {
        check_interrupt();
        const int left = timeout < 0 ? -1 : remaining_ms(deadline);
        // 1500 ms becomes 1 s and 500000000 ns. A negative timeout passes a null limit instead,
        // which waits without end.
        const timespec limit{left / 1000, static_cast<long>(left % 1000) * 1000000L};
        result = ::ppoll(&entry, 1, left < 0 ? nullptr : &limit, &previous);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        fatal("An error occured while reading from tty device. Error: %s\n", std::strerror(errno));
    }
    // A hang-up or error also counts as ready; the read() that follows then reports it.
    return result > 0;
}

// The timeout applies to each wait, not to the whole answer. On false, the buffer still holds what
// arrived, NUL-terminated unless its size is 0.
bool read_until(int fd, const char* needle, char* buffer, std::size_t buffer_size, int timeout)
{
    if (buffer_size == 0) {
        return false;
    }
    std::size_t received = 0;
    buffer[0] = '\0';
    // Keeps one byte for the NUL: a buffer of 8 takes at most 7 bytes.
    while (received + 1 < buffer_size) {
        if (!has_data_before_timeout(fd, timeout)) {
            return false;
        }
        const ssize_t n = ::read(fd, buffer + received, buffer_size - 1 - received);
        if (n < 0 && errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (n <= 0) {
            return false; // the line has gone away: nothing more will come
        }
        received += static_cast<std::size_t>(n);
        buffer[received] = '\0';
        // Searching from the buffer's start finds a needle split over two reads, such as "O" then
        // "K".
        if (std::strstr(buffer, needle) != nullptr) {
            return true;
        }
    }
    return false;
}

std::optional<termios> set_raw_mode(int fd)
{
    termios original{};
    if (::tcgetattr(fd, &original) != 0) {
        return std::nullopt;
    }
    // Starting from the current attributes keeps the speed and flags not changed below.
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
    // The attributes must go back while the descriptor is still open.
    if (fd && saved) {
        ::tcsetattr(fd.get(), TCSANOW, &*saved);
    }
    saved.reset();
    fd.reset();
}

void sleep_ms(int ms, bool interruptible)
{
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep() writes the unslept time back into left, so an interrupted sleep resumes for the
    // rest only.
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
