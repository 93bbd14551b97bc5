#include "signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mf {

namespace {

volatile std::sig_atomic_t interrupt_signal = 0; // the first termination signal taken
volatile std::sig_atomic_t interrupt_count = 0;  // termination signals taken so far

// Made readable by the handler once the handlers are installed. A wait watches it beside the tty,
// so a termination signal that arrives between the look at the flag and poll() still ends the
// wait at once, without changing the signal mask around every wait (two system calls per block).
int interrupt_fd = -1;

// When the first termination signal came (CLOCK_MONOTONIC, ns).
volatile std::int64_t first_signal_ns = 0;

std::int64_t monotonic_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now); // async-signal-safe
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void record_signal(int signal)
{
    const int saved_errno = errno;
    if (interrupt_count >= 1 && monotonic_ns() - first_signal_ns < REPEAT_GRACE_MS * 1'000'000LL) {
        // One request delivered twice (to the process group and passed on by a wrapper, or by a
        // parent's death signal as well): not a second request.
        errno = saved_errno;
        return;
    }
    if (interrupt_count >= 2) {
        // A third request: whatever the run is doing, it has had its chance to end in order.
        ::signal(signal, SIG_DFL);
        ::raise(signal); // delivered when the handler returns (the signal is blocked until then)
        errno = saved_errno;
        return;
    }
    if (interrupt_signal == 0) {
        interrupt_signal = signal;
        first_signal_ns = monotonic_ns();
    }
    interrupt_count = interrupt_count + 1;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(interrupt_fd, &one, sizeof one);
    errno = saved_errno;
}

} // namespace

void drain_interrupt_descriptor()
{
    std::uint64_t count;
    while (interrupt_fd >= 0 && ::read(interrupt_fd, &count, sizeof count) > 0) {
    }
}

int interrupt_descriptor()
{
    return interrupt_fd;
}

const std::vector<int> &termination_signals()
{
    static const std::vector<int> signals = [] {
        std::vector<int> list{SIGINT, SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                              SIGIO,  SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};
        for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
            list.push_back(signal);
        }
        return list;
    }();
    return signals;
}

void install_interrupt_handlers()
{
    if (interrupt_fd < 0) {
        interrupt_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = record_signal;
    // One handler at a time: the count and the first signal are kept by one handler run.
    sigemptyset(&action.sa_mask);
    for (int signal : termination_signals()) {
        sigaddset(&action.sa_mask, signal);
    }
    action.sa_flags = 0; // no SA_RESTART: a blocked wait returns with EINTR and sees the flag
    for (int signal : termination_signals()) {
        // A signal the caller chose to ignore (nohup's SIGHUP, SIGINT for a job a script started in
        // the background) stays ignored: it was never meant for this run.
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(signal, &action, nullptr);
    }
}

int pending_interrupt()
{
    return interrupt_signal;
}

bool interrupt_repeated()
{
    return interrupt_count >= 2;
}

void check_interrupt()
{
    if (interrupt_signal != 0) {
        throw Interrupted(interrupt_signal);
    }
}

void clear_interrupt()
{
    interrupt_signal = 0;
    interrupt_count = 0;
    drain_interrupt_descriptor();
}

std::string signal_name(int signal)
{
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    }
    if (const char *abbreviation = ::sigabbrev_np(signal)) {
        return std::string("SIG") + abbreviation;
    }
    return "signal " + std::to_string(signal);
}

} // namespace mf
