// The transfer's progress line: its text, the in-place redraw on a terminal, and the real executable
// with a pseudo-terminal and with a pipe as standard error.
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "progress.h"
#include "scripted_update.h"
#include "messages.h"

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

TEST(FormatProgress, Cases)
{
    const struct {
        XmodemProgress progress;
        long long elapsed_ms;
        const char* line;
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
        {progress(2500, 2500, 0, true, true), 1500, "100% 2.4 KiB of 2.4 KiB, 1.6 KiB/s, done in 0:01, 0 re-sent"},
        {progress(1024, 2048, 11, true, false), 65000,
         " 50% 1.0 KiB of 2.0 KiB, 16 B/s, failed after 1:05, 11 re-sent"},
        // Size unknown (not a regular file): bytes and rate only.
        {progress(3 * KiB, 0, 1), 2000, "3.0 KiB sent, 1.5 KiB/s, 1 re-sent"},
        {progress(3 * KiB, 0, 1, true, true), 2000, "3.0 KiB sent, 1.5 KiB/s, done in 0:02, 1 re-sent"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_progress(c.progress, milliseconds(c.elapsed_ms)), c.line);
    }
}

// Everything written into a pipe so far.
std::string drain(int fd)
{
    std::string text;
    char chunk[4096];
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, 0) > 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

struct Pipe {
    Fd read;
    Fd write;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

std::string drawn(const XmodemProgress& p, long long elapsed_ms, const char* end = "")
{
    return "\r" + format_progress(p, milliseconds(elapsed_ms)) + "\x1b[K" + end;
}

TEST(ProgressDisplay, RedrawsAtMostOncePerIntervalAndEndsTheLine)
{
    Pipe pipe;
    auto display = progress_display(pipe.write.get(), std::chrono::hours(1));
    display(progress(0, 100 * KiB));
    for (off_t sent = KiB; sent < 100 * KiB; sent += KiB) {
        display(progress(sent, 100 * KiB));
    }
    // Only the first report fell into a new interval; the last one is always drawn, and ended.
    EXPECT_EQ(drain(pipe.read.get()), drawn(progress(0, 100 * KiB), 0));
    display(progress(100 * KiB, 100 * KiB, 0, true, true));
    const std::string last = drain(pipe.read.get());
    EXPECT_EQ(last.rfind("\r100% 100.0 KiB of 100.0 KiB, ", 0), 0u) << last;
    EXPECT_NE(last.find(", done in 0:00, 0 re-sent\x1b[K\n"), std::string::npos) << last;

    // With no interval every report is drawn in place; nothing but the end adds a line end.
    auto every = progress_display(pipe.write.get(), milliseconds(0));
    for (off_t sent = 0; sent <= 4 * KiB; sent += KiB) {
        every(progress(sent, 4 * KiB));
    }
    const std::string all = drain(pipe.read.get());
    EXPECT_EQ(std::count(all.begin(), all.end(), '\r'), 5) << all;
    EXPECT_EQ(all.find('\n'), std::string::npos) << all;
}

// On a clock the test moves: redraws fall exactly on the interval, and the rate and time left count
// from the first block, not from the wait for the receiver.
TEST(ProgressDisplay, FollowsItsClock)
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
    EXPECT_EQ(drain(pipe.read.get()), drawn(progress(0, 100 * KiB), 0));
    at(5000);
    display(block(KiB)); // the first block, 5 s later: the times count from here
    EXPECT_EQ(drain(pipe.read.get()), drawn(block(KiB), 0));
    at(5099);
    display(block(2 * KiB));
    EXPECT_EQ(drain(pipe.read.get()), "") << "redrawn within the interval";
    at(5100);
    display(block(10 * KiB));
    EXPECT_EQ(drain(pipe.read.get()), drawn(block(10 * KiB), 100));
    at(6000);
    display(progress(100 * KiB, 100 * KiB, 0, true, true));
    EXPECT_EQ(drain(pipe.read.get()), drawn(progress(100 * KiB, 100 * KiB, 0, true, true), 1000, "\n"));
}

TEST(ProgressDisplay, MessagesEraseTheLineFirst)
{
    Pipe pipe;
    const int fd = pipe.write.get();
    {
        // A message during the transfer erases the line; the next report draws it again at once.
        auto display = progress_display(fd, std::chrono::hours(1));
        display(progress(0, 8 * KiB));
        ::testing::internal::CaptureStdout();
        say("XModem receiver did not start transmission\n");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "XModem receiver did not start transmission\n");
        display(progress(KiB, 8 * KiB));
        display(progress(8 * KiB, 8 * KiB, 0, true, true));
        const std::string text = drain(pipe.read.get());
        const std::string expected_start = drawn(progress(0, 8 * KiB), 0) + "\r\x1b[K" + "\r 12% 1.0 KiB of 8.0 KiB, ";
        EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << text;
        EXPECT_NE(text.find("\r100% 8.0 KiB of 8.0 KiB, "), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(text.back(), '\n') << text;
        // Once the transfer has ended, messages no longer touch the terminal.
        ::testing::internal::CaptureStdout();
        say("Firmware transmission successfull.\n");
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(drain(pipe.read.get()), "");
    }
    {
        // A failure that a message explained leaves the erased line alone, so that the caller's
        // message can follow a message printed without a line end.
        auto display = progress_display(fd, std::chrono::hours(1));
        display(progress(0, 8 * KiB));
        ::testing::internal::CaptureStdout();
        say("Expected XModem transmission start. Received other data.");
        ::testing::internal::GetCapturedStdout();
        display(progress(0, 8 * KiB, 0, true, false));
        EXPECT_EQ(drain(pipe.read.get()), drawn(progress(0, 8 * KiB), 0) + "\r\x1b[K");
    }
    {
        // A failure without a message (an interruption) ends the line still shown.
        auto display = progress_display(fd, std::chrono::hours(1));
        display(progress(0, 8 * KiB));
        display(progress(2 * KiB, 8 * KiB, 4, true, false));
        const std::string text = drain(pipe.read.get());
        EXPECT_NE(text.find("\r 25% 2.0 KiB of 8.0 KiB, "), std::string::npos) << text;
        EXPECT_NE(text.find(", failed after 0:00, 4 re-sent\x1b[K\n"), std::string::npos) << text;
    }
}

// Rate and time left count from the first block: the wait for the receiver's "C" before it is not
// spent sending.
TEST(ProgressDisplay, RateCountsFromTheFirstBlock)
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
    const std::string text = drain(pipe.read.get());
    const std::string head = "\r 10% 100.0 KiB of 1000.0 KiB, ";
    const std::size_t at = text.rfind(head);
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t from = at + head.size();
    const std::string rate = text.substr(from, text.find(" KiB/s", from) - from);
    // From the first block: 100 KiB in about 0.2 s. From the first report it would be under 60 KiB/s.
    EXPECT_GT(std::stod(rate), 150.0) << text;
}

TEST(ProgressDisplay, LineIsCutToTheTerminalWidth)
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
    EXPECT_EQ(text, "\r" + format_progress(progress(MiB, 4 * MiB, 3), milliseconds(0)).substr(0, 29) + "\x1b[K");
}

// The updater run against the scripted modem with standard error on `err_fd` and standard output on
// a pipe; ended with SIGTERM in the restart watch (the pseudo-terminal has no sysfs directory, so
// the watch would wait 120 s for its return). Returns standard output; `err_reader` collects
// standard error when it is a terminal.
struct TerminalRun {
    std::string out;
    int status = -1;
    long long transfer_ms = 0; // from the first block to the verdict, as the modem saw it
};

TerminalRun run_with_stderr(int err_fd, std::size_t firmware_size)
{
    TempDir dir;
    make_package(dir.path(), std::string(firmware_size, '\x5a'));
    PtyPair modem = PtyPair::open();
    UpdateScript script;
    script.ack_delay_ms = 20;
    Peer peer(modem.master.get(), [&script](Peer& p) { script(p); });

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string binary = flasher_binary();
    const std::string firmware = dir / "firmware";
    Streams streams;
    streams.out = out[1];
    streams.err = err_fd;
    Child tool(binary, {binary, "-a", modem.slave_path, "id", firmware}, streams);
    ::close(out[1]);
    Fd out_read(out[0]);

    TerminalRun run;
    UpdateScript::wait_for(script.blocks, 1, 20000);
    const auto first_block = Clock::now();
    UpdateScript::wait_for(script.stage, 3, 30000);
    run.transfer_ms = ms_since(first_block);

    const std::string watch = "Device powered off. Wait for it to power back on again.\n";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (run.out.find(watch) == std::string::npos && Clock::now() < deadline) {
        pollfd entry{out_read.get(), POLLIN, 0};
        if (::poll(&entry, 1, 100) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(out_read.get(), chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            run.out.append(chunk, static_cast<std::size_t>(n));
        }
    }
    tool.kill(SIGTERM);
    run.status = tool.wait(60000);
    run.out += drain(out_read.get());
    peer.finish();
    EXPECT_EQ(peer.error(), "");
    return run;
}

// What the operator's terminal received: the master side's bytes until it falls quiet.
std::string terminal_output(int master)
{
    std::string text;
    pollfd entry{master, POLLIN, 0};
    while (::poll(&entry, 1, 200) > 0) {
        char chunk[4096];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

const char* const EXPECTED_STDOUT = "Start transmission of firmware file. This will take some time.\n"
                                    "Firmware transmission successfull.\n"
                                    "Wait for wwan modem to power off\n"
                                    "Device powered off. Wait for it to power back on again.\n";

TEST(Run, ShowsProgressOnAStderrTerminal)
{
    PtyPair terminal = PtyPair::open();
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 24;
    ASSERT_EQ(::ioctl(terminal.slave.get(), TIOCSWINSZ, &size), 0);

    const TerminalRun run = run_with_stderr(terminal.slave.get(), 64 * KiB);
    EXPECT_EQ(run.status, 1); // SIGTERM in the restart watch
    EXPECT_EQ(run.out, EXPECTED_STDOUT);

    const std::string err = terminal_output(terminal.master.get());
    // One line, redrawn in place, ended once.
    ASSERT_GE(err.size(), 5u);
    EXPECT_EQ(err.substr(err.size() - 4), "\x1b[K\n") << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    std::vector<std::string> draws;
    for (std::size_t at = err.find('\r'); at != std::string::npos;) {
        const std::size_t next = err.find('\r', at + 1);
        std::string draw = err.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const std::size_t clear = draw.find("\x1b[K");
        ASSERT_NE(clear, std::string::npos) << draw;
        draws.push_back(draw.substr(0, clear));
        at = next;
    }
    ASSERT_GE(draws.size(), 3u) << err;
    EXPECT_EQ(draws.front(), "  0% 0 B of 64.0 KiB, -- B/s, --:-- left, 0 re-sent");
    EXPECT_EQ(draws.back().rfind("100% 64.0 KiB of 64.0 KiB, ", 0), 0u) << draws.back();
    EXPECT_NE(draws.back().find(", done in 0:0"), std::string::npos) << draws.back();
    EXPECT_NE(draws.back().find(", 0 re-sent"), std::string::npos) << draws.back();
    int last_percent = -1;
    for (const auto& draw : draws) {
        const int percent = std::stoi(draw.substr(0, 4));
        EXPECT_GE(percent, last_percent) << err;
        last_percent = percent;
    }
    // Rate limit: 64 blocks, but at most one draw per 100 ms, plus the first and the last.
    EXPECT_LE(static_cast<long long>(draws.size()), run.transfer_ms / 100 + 3) << err;
}

TEST(Run, DrawsNoProgressWhenStderrIsNoTerminal)
{
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    Fd err_read(err[0]);
    Fd err_write(err[1]);
    const TerminalRun run = run_with_stderr(err_write.get(), 64 * KiB);
    err_write.reset();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, EXPECTED_STDOUT);
    EXPECT_EQ(drain(err_read.get()), "");
}

// A terminal stopped with Ctrl-S takes no output; the progress line must not hold up the update.
TEST(Run, StoppedTerminalDoesNotStallTheTransfer)
{
    PtyPair terminal = PtyPair::open();
    termios settings{};
    ASSERT_EQ(::tcgetattr(terminal.slave.get(), &settings), 0);
    settings.c_iflag |= IXON; // Ctrl-S stops the output, Ctrl-Q restarts it
    ASSERT_EQ(::tcsetattr(terminal.slave.get(), TCSANOW, &settings), 0);
    write_or_throw(terminal.master.get(), "\x13");
    Peer::pause(100);

    const TerminalRun run = run_with_stderr(terminal.slave.get(), 256 * KiB);
    EXPECT_EQ(run.status, 1); // SIGTERM in the restart watch
    EXPECT_EQ(run.out, EXPECTED_STDOUT);
    EXPECT_LT(run.transfer_ms, 15000);
    write_or_throw(terminal.master.get(), "\x11");
    terminal_output(terminal.master.get());
}

// Standard output on a terminal stopped with Ctrl-S: the messages wait, the exchange with the modem
// does not. The modem answers "OK" and hangs up at once as it restarts (the verdict goes with the
// line): the verdict is taken in time, and the messages all appear, in order, once the terminal
// goes on.
TEST(Run, StoppedStandardOutputDoesNotHoldUpTheModem)
{
    PtyPair terminal = PtyPair::open();
    termios settings{};
    ASSERT_EQ(::tcgetattr(terminal.slave.get(), &settings), 0);
    settings.c_iflag |= IXON;
    ASSERT_EQ(::tcsetattr(terminal.slave.get(), TCSANOW, &settings), 0);
    write_or_throw(terminal.master.get(), "\x13");
    Peer::pause(100);

    TempDir dir;
    make_package(dir.path(), std::string(64 * KiB, '\x5a'));
    PtyPair modem = PtyPair::open();
    UpdateScript script;
    Peer peer(modem.master.get(), [&script](Peer& p) { script(p); });
    Streams streams;
    streams.out = terminal.slave.get();
    Child tool(flasher_binary(), {flasher_binary(), "-a", modem.slave_path, "id", dir / "firmware"}, streams);
    ASSERT_TRUE(UpdateScript::wait_for(script.stage, 3, 30000));
    Peer::pause(300);
    ASSERT_EQ(::ioctl(modem.slave.get(), TIOCVHANGUP), 0); // the modem restarts
    Peer::pause(300);

    write_or_throw(terminal.master.get(), "\x11");
    Peer::pause(300);
    tool.kill(SIGTERM); // in the restart watch: the pseudo-terminal has no device to come back
    EXPECT_EQ(tool.wait(10000), 1);
    const std::string out = terminal_output(terminal.master.get());
    EXPECT_EQ(out, EXPECTED_STDOUT);
}

} // namespace
} // namespace mf::testing
