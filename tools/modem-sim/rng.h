// The random streams behind modem-sim's faults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mf::sim {

// A small, fast, repeatable random stream (splitmix64); one per kind of fault, so that the
// decisions for one kind do not depend on how often another was drawn.
class Rng {
  public:
    Rng(std::uint64_t seed, std::uint64_t stream)
        : state_(seed * 0x9E3779B97F4A7C15ULL + stream * 0xD1B54A32D192ED03ULL)
    {
    }
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // True with probability `rate` (never draws when the rate is 0, so unused faults cost nothing).
    bool chance(double rate) { return rate > 0 && uniform() < rate; }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  private:
    std::uint64_t state_;
};

} // namespace mf::sim
