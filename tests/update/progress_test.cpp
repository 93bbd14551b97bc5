// The transfer's progress line: its text, the in-place redraw on a terminal, and the real executable
// with a pseudo-terminal and with a pipe as standard error.
#include "harness/line.h"
#include "harness/peer.h"
#include "harness/scripted_update.h"
#include "messages.h"
#include "progress.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <vector>

namespace mf::testing {
namespace {

using std::chrono::milliseconds;

constexpr off_t KiB = 1024;
constexpr off_t MiB = 1024 * KiB;

XmodemProgress progress(off_t sent, off_t total, unsigned resent = 0, bool finished = false,
                        bool succeeded = false)
{
    XmodemProgress p;
    p.sent = sent;
    p.total = total;
    p.resent = resent;
    p.finished = finished;
    p.succeeded = succeeded;
    return p;
}

TEST(Progress, FormatCases)
{
    const struct {
        XmodemProgress progress;
        long long elapsed_ms;
        const char *line;
    } cases[] = {
        // Nothing acknowledged yet: no rate, no time left.
        {progress(0, 2 * MiB + 819 * KiB), 0, "  0% 0 B of 2.8 MiB, -- B/s, --:-- left, 0 re-sent"},
        {progress(0, 64 * KiB), 3000, "  0% 0 B of 64.0 KiB, -- B/s, --:-- left, 0 re-sent"},
        // 1 MiB in 10 s: 102.4 KiB/s, 3 MiB left take 30 s.
        {progress(MiB, 4 * MiB, 3), 10000, " 25% 1.0 MiB of 4.0 MiB, 102.4 KiB/s, 0:30 left, 3 re-sent"},
        // Hours are shown once the time left reaches one: 99 MiB at 1 MiB a minute.
        {progress(MiB, 100 * MiB), 60000, "  1% 1.0 MiB of 100.0 MiB, 17.1 KiB/s, 1:39:00 left, 0 re-sent"},
        // The percent is never rounded up to 100 before the end.
        {progress(999, 1000), 1000, " 99% 999 B of 1000 B, 999 B/s, 0:00 left, 0 re-sent"},
        // The last report: total time and outcome instead of the time left.
        {progress(2500, 2500, 0, true, true), 1500,
         "100% 2.4 KiB of 2.4 KiB, 1.6 KiB/s, done in 0:01, 0 re-sent"},
        {progress(1024, 2048, 11, true, false), 65000,
         " 50% 1.0 KiB of 2.0 KiB, 16 B/s, failed after 1:05, 11 re-sent"},
        // Size unknown (not a regular file): bytes and rate only.
        {progress(3 * KiB, 0, 1), 2000, "3.0 KiB sent, 1.5 KiB/s, 1 re-sent"},
        {progress(3 * KiB, 0, 1, true, true), 2000, "3.0 KiB sent, 1.5 KiB/s, done in 0:02, 1 re-sent"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format_progress(c.progress, milliseconds(c.elapsed_ms)), c.line);
    }
}

std::string drawn(const XmodemProgress &p, long long elapsed_ms, const char *end = "")
{
    return "\r" + format_progress(p, milliseconds(elapsed_ms)) + "\x1b[K" + end;
}

TEST(Progress, RedrawsAtMostOncePerIntervalAndEndsTheLine)
{
    Pipe pipe;
    auto display = progress_display(pipe.write.get(), std::chrono::hours(1));
    display(progress(0, 100 * KiB));
    for (off_t sent = KiB; sent < 100 * KiB; sent += KiB) {
        display(progress(sent, 100 * KiB));
    }
    // Only the first report fell into a new interval; the last one is always drawn, and ended.
    EXPECT_EQ(Line(pipe.read.get()).drain(0), drawn(progress(0, 100 * KiB), 0));
    display(progress(100 * KiB, 100 * KiB, 0, true, true));
    const std::string last = Line(pipe.read.get()).drain(0);
    EXPECT_EQ(last.rfind("\r100% 100.0 KiB of 100.0 KiB, ", 0), 0u) << last;
    EXPECT_NE(last.find(", done in 0:00, 0 re-sent\x1b[K\n"), std::string::npos) << last;

    // With no interval every report is drawn in place; nothing but the end adds a line end.
    auto every = progress_display(pipe.write.get(), milliseconds(0));
    for (off_t sent = 0; sent <= 4 * KiB; sent += KiB) {
        every(progress(sent, 4 * KiB));
    }
    const std::string all = Line(pipe.read.get()).drain(0);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\r'), 5) << all;
    EXPECT_EQ(all.find('\n'), std::string::npos) << all;
}

// On a clock the test moves: redraws fall exactly on the interval, and the rate and time left count
// from the first block, not from the wait for the receiver.
TEST(Progress, FollowsItsClock)
{
    Pipe pipe;
    auto now = std::chrono::steady_clock::time_point();
    auto display = progress_display(pipe.write.get(), milliseconds(100), [&now] { return now; });
    const auto at = [&now](long long ms) { now = std::chrono::steady_clock::time_point(milliseconds(ms)); };
    const auto block = [](off_t sent) {
        XmodemProgress p = progress(sent, 100 * KiB);
        p.started = true;
        return p;
    };

    at(0);
    display(progress(0, 100 * KiB)); // waiting for the receiver
    EXPECT_EQ(Line(pipe.read.get()).drain(0), drawn(progress(0, 100 * KiB), 0));
    at(5000);
    display(block(KiB)); // the first block, 5 s later: the times count from here
    EXPECT_EQ(Line(pipe.read.get()).drain(0), drawn(block(KiB), 0));
    at(5099);
    display(block(2 * KiB));
    EXPECT_EQ(Line(pipe.read.get()).drain(0), "") << "redrawn within the interval";
    at(5100);
    display(block(10 * KiB));
    EXPECT_EQ(Line(pipe.read.get()).drain(0), drawn(block(10 * KiB), 100));
    at(6000);
    display(progress(100 * KiB, 100 * KiB, 0, true, true));
    EXPECT_EQ(Line(pipe.read.get()).drain(0),
              drawn(progress(100 * KiB, 100 * KiB, 0, true, true), 1000, "\n"));
}

TEST(Progress, MessagesEraseTheLineFirst)
{
    Pipe pipe;
    const int fd = pipe.write.get();
    {
        // A message during the transfer erases the line; the next report draws it again at once.
        auto display = progress_display(fd, std::chrono::hours(1));
        display(progress(0, 8 * KiB));
        SaidMessages said;
        say("XModem receiver did not start transmission\n");
        EXPECT_EQ(said.text(), "XModem receiver did not start transmission\n");
        display(progress(KiB, 8 * KiB));
        display(progress(8 * KiB, 8 * KiB, 0, true, true));
        const std::string text = Line(pipe.read.get()).drain(0);
        const std::string expected_start =
            drawn(progress(0, 8 * KiB), 0) + "\r\x1b[K" + "\r 12% 1.0 KiB of 8.0 KiB, ";
        EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << text;
        EXPECT_NE(text.find("\r100% 8.0 KiB of 8.0 KiB, "), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(text.back(), '\n') << text;
        // Once the transfer has ended, messages no longer touch the terminal.
        say("Firmware transmission successfull.\n");
        EXPECT_EQ(Line(pipe.read.get()).drain(0), "");
    }
    {
        // A failure that a message explained leaves the erased line alone, so that the caller's
        // message can follow a message printed without a line end.
        auto display = progress_display(fd, std::chrono::hours(1));
        display(progress(0, 8 * KiB));
        const SaidMessages said;
        say("Expected XModem transmission start. Received other data.");
        EXPECT_EQ(said.text(), "Expected XModem transmission start. Received other data.");
        display(progress(0, 8 * KiB, 0, true, false));
        EXPECT_EQ(Line(pipe.read.get()).drain(0), drawn(progress(0, 8 * KiB), 0) + "\r\x1b[K");
    }
    {
        // A warning on standard error erases the line first, as a message does.
        auto display = progress_display(fd, std::chrono::hours(1));
        display(progress(0, 8 * KiB));
        ::testing::internal::CaptureStderr();
        warn("Warning: ModemManager did not list its modems.\n");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Warning: ModemManager did not list its modems.\n");
        display(progress(KiB, 8 * KiB));
        display(progress(8 * KiB, 8 * KiB, 0, true, true));
        const std::string text = Line(pipe.read.get()).drain(0);
        const std::string expected_start =
            drawn(progress(0, 8 * KiB), 0) + "\r\x1b[K" + "\r 12% 1.0 KiB of 8.0 KiB, ";
        EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << text;
    }
    {
        // A failure without a message (an interruption) ends the line still shown.
        auto display = progress_display(fd, std::chrono::hours(1));
        display(progress(0, 8 * KiB));
        display(progress(2 * KiB, 8 * KiB, 4, true, false));
        const std::string text = Line(pipe.read.get()).drain(0);
        EXPECT_NE(text.find("\r 25% 2.0 KiB of 8.0 KiB, "), std::string::npos) << text;
        EXPECT_NE(text.find(", failed after 0:00, 4 re-sent\x1b[K\n"), std::string::npos) << text;
    }
}

// The line on standard error while a warning waits to go out there (a terminal stopped with
// Ctrl-S, a stalled log): the line waits as well, so it never comes before the warning, nor in its
// middle, even when the terminal would take the shorter line and not the warning. Once the warning
// is out, the line is drawn again.
TEST(Progress, WaitsForTheWarningBeforeIt)
{
    Pipe err;
    const std::string warning = "Warning: " + std::string(150, 'w') + "\n";
    const auto now = [] { return std::chrono::steady_clock::time_point(); };
    const std::string line = drawn(progress(KiB, 8 * KiB), 0);
    ASSERT_LT(line.size(), 100u);
    const std::string filler = err.fill(100); // the line fits, the warning does not
    std::string held, after;
    {
        const StandardStreams streams(-1, err.write.get());
        auto display = progress_display(STDERR_FILENO, milliseconds(0), now);
        warn("%s", warning.c_str());
        display(progress(KiB, 8 * KiB));
        held = Line(err.read.get()).drain(0); // and the pipe has room again
        display(progress(KiB, 8 * KiB));
        after = Line(err.read.get()).drain(0);
    }
    ASSERT_TRUE(held.starts_with(filler));
    EXPECT_EQ(held.substr(filler.size()), "") << "the line went out before the warning";
    EXPECT_EQ(after, warning + line);
}

// Rate and time left count from the first block: the wait for the receiver's "C" before it is not
// spent sending.
TEST(Progress, RateCountsFromTheFirstBlock)
{
    Pipe pipe;
    auto display = progress_display(pipe.write.get(), milliseconds(0));
    display(progress(0, 1000 * KiB)); // waiting for the receiver
    std::this_thread::sleep_for(milliseconds(1500));
    XmodemProgress first_block = progress(0, 1000 * KiB);
    first_block.started = true;
    display(first_block);
    std::this_thread::sleep_for(milliseconds(200));
    XmodemProgress later = progress(100 * KiB, 1000 * KiB);
    later.started = true;
    display(later);
    const std::string text = Line(pipe.read.get()).drain(0);
    const std::string head = "\r 10% 100.0 KiB of 1000.0 KiB, ";
    const std::size_t at = text.rfind(head);
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t from = at + head.size();
    const std::string rate = text.substr(from, text.find(" KiB/s", from) - from);
    // From the first block: 100 KiB in about 0.2 s. From the first report it would be under 60 KiB/s.
    EXPECT_GT(std::stod(rate), 150.0) << text;
}

TEST(Progress, LineIsCutToTheTerminalWidth)
{
    PtyPair terminal = PtyPair::open();
    winsize size{};
    size.ws_col = 30;
    size.ws_row = 24;
    ASSERT_EQ(::ioctl(terminal.slave.get(), TIOCSWINSZ, &size), 0);
    auto display = progress_display(terminal.slave.get(), milliseconds(0));
    display(progress(MiB, 4 * MiB, 3));
    std::string text;
    pollfd entry{terminal.master.get(), POLLIN, 0};
    while (::poll(&entry, 1, 200) > 0) {
        char chunk[512];
        const ssize_t n = ::read(terminal.master.get(), chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.find("\x1b[K") != std::string::npos) {
            break;
        }
    }
    // 29 columns: the cursor never reaches the last one, so the terminal cannot wrap the line.
    EXPECT_EQ(text,
              "\r" + format_progress(progress(MiB, 4 * MiB, 3), milliseconds(0)).substr(0, 29) + "\x1b[K");
}

} // namespace
} // namespace mf::testing
