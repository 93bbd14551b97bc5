// The failure every phase reports with: a message formatted once, carried to the top; and the
// messages on standard output and error, which never wait for either.
#include "harness/files.h"
#include "harness/line.h"
#include "messages.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace mf {
namespace {

using testing::Pipe;
using testing::StandardStreams;

TEST(Messages, FatalCarriesTheFormattedMessage)
{
    try {
        fatal("Cannot open %s. Error: %s\n", "/x/firmware", "No such file or directory");
        FAIL();
    } catch (const Fatal &failure) {
        EXPECT_STREQ(failure.what(), "Cannot open /x/firmware. Error: No such file or directory\n");
    }
}

// Takes up the pipe `fd` again, as a stalled reader that comes back: what it holds, and what
// waited for it, as it goes out through the waits' own means.
std::string take_up(int fd)
{
    std::string text = testing::Line(fd).drain(0);
    for (int round = 0; round < 100; ++round) {
        auto entries = pending_output_descriptors();
        if (entries[0].fd < 0 && entries[1].fd < 0) {
            break;
        }
        if (::poll(entries.data(), entries.size(), 1000) > 0 && output_ready(entries.data())) {
            write_pending_output();
        }
        text += testing::Line(fd).drain(0);
    }
    return text;
}

// Standard error on a pipe that is full (its reader stalled): a warning waits there and holds up
// nothing, neither the caller nor standard output; it goes out, whole, once the pipe takes it.
TEST(Messages, WarningWaitsForAFullStandardError)
{
    Pipe out, err;
    const std::string filler = err.fill();
    std::string pipe_error;
    bool waited = false;
    std::array<pollfd, OUTPUT_STREAMS> waiting{};
    {
        const StandardStreams streams(out.write.get(), err.write.get());
        warn("Warning: %s (pid %d) also has the port open.\n", "sleep", 42);
        say("Start transmission of firmware file.\n");
        waiting = pending_output_descriptors();
        waited = output_waiting_on(STDERR_FILENO) && !output_waiting_on(STDOUT_FILENO);
        pipe_error = take_up(err.read.get());
    }
    EXPECT_EQ(testing::Line(out.read.get()).drain(0), "Start transmission of firmware file.\n");
    EXPECT_EQ(waiting[0].fd, -1) << "nothing waits for standard output";
    EXPECT_GE(waiting[1].fd, 0) << "the warning waits for standard error";
    EXPECT_TRUE(waited);
    ASSERT_TRUE(pipe_error.starts_with(filler));
    EXPECT_EQ(pipe_error.substr(filler.size()), "Warning: sleep (pid 42) also has the port open.\n");
}

// Standard output and error one open file (2>&1, a journal's socket), on a pipe that is full for a
// while: the messages and the warnings go out in the order they were printed.
TEST(Messages, OneOpenFileKeepsTheOrderOfBothStreams)
{
    Pipe both;
    const std::string filler = both.fill();
    std::string text;
    {
        const StandardStreams streams(both.write.get(), both.write.get());
        say("one ");
        warn("two ");
        say("three ");
        warn("four\n");
        text = take_up(both.read.get());
    }
    ASSERT_TRUE(text.starts_with(filler));
    EXPECT_EQ(text.substr(filler.size()), "one two three four\n");
}

// The end of a run gives a stalled standard error its time, then drops what waits.
TEST(Messages, FinishGivesUpOnAStalledStandardError)
{
    Pipe out, err;
    err.fill();
    constexpr int limit = 300;
    long long took = 0;
    int waiting_after = 0;
    {
        const StandardStreams streams(out.write.get(), err.write.get());
        warn("Warning: ModemManager did not list its modems.\n");
        const auto start = std::chrono::steady_clock::now();
        finish_output(limit);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count();
        waiting_after = pending_output_descriptors()[1].fd;
    }
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 1000);
    EXPECT_EQ(waiting_after, -1) << "what was left is dropped";
}

} // namespace
} // namespace mf
