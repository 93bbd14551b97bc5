// The events that end a session of modem-sim, posted by its threads and taken by the main loop.
#pragma once

#include "fd.h"

#include <atomic>

namespace mf::sim {

// Things that happen in the session, posted by the threads and taken by the main loop.
class Events {
  public:
    enum Kind : unsigned {
        host_closed = 1,        // the host closed the line after it had sent something (before the restart)
        hangup = 2,             // the modem hung up the line (--hangup)
        restart_done = 4,       // power-off and power-on are over (or the power-on never comes)
        modem_ended = 8,        // the modem thread ended on its own (line gone)
        restart_begun = 16,     // a verdict with OK is going out: the modem restarts, whoever listens
        host_closed_after = 32, // the host closed the tty that came back after it sent something on it
    };
    Events();
    void post(Kind kind);
    // Takes the events posted since the last call.
    unsigned take();
    int fd() const { return fd_.get(); }

  private:
    Fd fd_;
    std::atomic<unsigned> pending_{0};
};

} // namespace mf::sim
