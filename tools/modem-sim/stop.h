// The stop request every thread of modem-sim waits on, and the writes and sleeps that end at it.
#pragma once

#include "fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>

namespace mf::sim {

using Clock = std::chrono::steady_clock;

// A stop request every thread can wait on: an eventfd that becomes readable for good.
class Stop {
  public:
    Stop();
    void request();
    bool requested() const { return requested_.load(); }
    int fd() const { return fd_.get(); }

    // Sleeps until `deadline` (microsecond precision). False when a stop was requested first.
    bool sleep_until(Clock::time_point deadline) const;
    bool sleep_ms(int ms) const { return sleep_until(Clock::now() + std::chrono::milliseconds(ms)); }

  private:
    Fd fd_;
    std::atomic<bool> requested_{false};
};

// Writes all bytes to a possibly non-blocking descriptor, waiting for room as needed.
// False when the descriptor fails (the peer is gone) or a stop was requested.
bool write_fully(int fd, const void *data, std::size_t size, const Stop &stop);

// Makes the eventfd `fd` readable: adds one to its count.
void signal_eventfd(int fd);

} // namespace mf::sim
