#include "clock.h"

#include "messages.h"
#include "signals.h"

#include <poll.h>

namespace mf {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void sleep_ms(int ms, bool interruptible)
{
    if (interruptible) {
        check_interrupt();
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (int left = ms; left > 0; left = remaining_ms(deadline)) {
        const auto output = pending_output_descriptors();
        pollfd entries[1 + OUTPUT_STREAMS] = {
            {interrupt_descriptor(), POLLIN, 0}, output[0], output[1], output[2]};
        if (::poll(entries, 1 + OUTPUT_STREAMS, left) <= 0) {
            continue; // the time is up, or another signal: resumed for the time left
        }
        if (output_ready(entries + 1)) {
            write_pending_output();
        }
        if (entries[0].revents != 0) {
            drain_interrupt_descriptor();
            if (interruptible) {
                check_interrupt();
            } else if (interrupt_repeated()) {
                return; // a second termination signal: what is left of the pause is given up
            }
        }
    }
    if (interruptible) {
        check_interrupt();
    }
}

} // namespace mf
