// The clock: what is left of a time limit.
#include "clock.h"

#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>

namespace mf::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Clock, RemainingMsRoundsUpAndEndsAtZero)
{
    const auto now = Clock::now();
    const struct {
        Clock::time_point deadline;
        int at_least;
        int at_most;
    } cases[] = {
        {now - std::chrono::seconds(1), 0, 0},
        {now, 0, 0},
        // (the lower bounds allow for a test that is itself delayed)
        {Clock::now() + std::chrono::microseconds(10500), 1, 11},
        {Clock::now() + std::chrono::seconds(10), 9000, 10000},
    };
    for (const auto &c : cases) {
        const int left = remaining_ms(c.deadline);
        EXPECT_GE(left, c.at_least);
        EXPECT_LE(left, c.at_most);
    }
    // A fraction of a millisecond counts as a whole one: a wait for what is left never ends early.
    const auto deadline = Clock::now() + std::chrono::microseconds(2500);
    for (int left = remaining_ms(deadline); left > 0; left = remaining_ms(deadline)) {
        ::poll(nullptr, 0, left);
        EXPECT_GE(Clock::now(), deadline);
    }
    EXPECT_GE(Clock::now(), deadline);
}

} // namespace
} // namespace mf::testing
