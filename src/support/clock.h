// Time limits: what is left of one, and pauses that keep messages and termination signals moving.
#pragma once

#include <chrono>

namespace mf {

// Whole milliseconds left until `deadline` on the monotonic clock, rounded up; 0 once it has
// passed. A wait given this never ends before its deadline.
int remaining_ms(std::chrono::steady_clock::time_point deadline);

// Sleeps for `ms` milliseconds, resuming after signals and writing waiting messages meanwhile;
// throws Interrupted when a termination signal is pending when `interruptible` is set, and returns
// early after a second termination signal otherwise.
void sleep_ms(int ms, bool interruptible = true);

} // namespace mf
