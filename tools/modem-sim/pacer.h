// The pace of a serial line (--baud): bytes handed over no sooner than the line would carry them.
#pragma once

#include "stop.h"

#include <cstddef>
#include <cstdint>

namespace mf::sim {

// Writes bytes no faster than a serial line of the given speed would carry them (10 bits a byte).
// Baud 0 writes at once.
class Pacer {
  public:
    explicit Pacer(long baud);
    // False when the write failed (the peer is gone) or a stop was requested.
    bool send(int fd, const std::uint8_t *data, std::size_t size, const Stop &stop);

  private:
    double byte_ns_;
    std::size_t slice_; // bytes written at once: about a millisecond of line time
    Clock::time_point free_at_{};
};

} // namespace mf::sim
