// Termination signals: recorded by a handler and turned into an orderly end by the waits.
#pragma once

#include <string>
#include <vector>

namespace mf {

// Termination signals: every signal whose default action ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, the real-time signals, ...), except SIGKILL, which
// cannot be caught, SIGPIPE (a write to a closed pipe fails with EPIPE instead), and the signals that report
// a fault of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT): returning from a
// handler for those would run the faulting instruction again.

// Thrown by the waits when a termination signal arrived.
class Interrupted {
  public:
    explicit Interrupted(int signal) : signal_(signal) {}
    int signal() const { return signal_; }

  private:
    int signal_;
};

// Installs handlers that only record the signal, so the waits can end in an orderly way. A signal
// that is ignored when they are installed stays ignored. The first signal starts an orderly end;
// a second one cuts it short (what is left to wait for is given up); a third one has the signal's
// default action at once. Signals within REPEAT_GRACE_MS of the first are that same request,
// delivered more than once (to a process group and passed on by a wrapper as well).
void install_interrupt_handlers();
constexpr long long REPEAT_GRACE_MS = 200;
// The signals install_interrupt_handlers() handles.
const std::vector<int> &termination_signals();
// The pending termination signal (the first one taken), or 0.
int pending_interrupt();
// True once a second termination signal came: every wait that is left ends at once.
bool interrupt_repeated();
// Throws Interrupted when a termination signal is pending.
void check_interrupt();
// Forgets a pending signal (tests).
void clear_interrupt();

// A descriptor that becomes readable when a termination signal arrives (-1 before the handlers
// are installed): the waits watch it beside their own descriptor.
int interrupt_descriptor();
// Empties interrupt_descriptor() after it became readable.
void drain_interrupt_descriptor();

// The name of `signal` as the shell spells it: "SIGTERM", "SIGRTMIN+3", or "signal <n>" for one
// without a name.
std::string signal_name(int signal);

} // namespace mf
