#include "pacer.h"

#include <algorithm>
#include <chrono>

namespace mf::sim {

Pacer::Pacer(long baud)
    : byte_ns_(baud > 0 ? 1e10 / static_cast<double>(baud) : 0.0),
      slice_(baud > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(baud / 10 / 1000)) : 0)
{
}

bool Pacer::send(int fd, const std::uint8_t *data, std::size_t size, const Stop &stop)
{
    if (byte_ns_ == 0.0) {
        return write_fully(fd, data, size, stop);
    }
    // The line carries one byte after the other: a chunk starts when the line is free and each
    // slice is handed over when its last byte would have arrived.
    const Clock::time_point start = std::max(Clock::now(), free_at_);
    auto at = [&](std::size_t bytes) {
        return start +
               std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(bytes) * byte_ns_));
    };
    free_at_ = at(size);
    for (std::size_t offset = 0; offset < size; offset += slice_) {
        const std::size_t count = std::min(slice_, size - offset);
        if (!stop.sleep_until(at(offset + count)) || !write_fully(fd, data + offset, count, stop)) {
            return false;
        }
    }
    return true;
}

} // namespace mf::sim
