// The updater's progress line with a pseudo-terminal and with a pipe as standard error, and
// standard streams that stall.
#include "flasher.h"
#include "harness/line.h"
#include "harness/scripted_update.h"
#include "harness/update.h"
#include "messages.h"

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
    Peer peer(modem.master.get(), [&script](Peer &p) { script(p); });

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string firmware = dir / "firmware";
    Streams streams;
    streams.out = out[1];
    streams.err = err_fd;
    const std::vector<std::string> command = flasher_command({"-a", modem.slave_path, "id", firmware});
    Child tool(command.front(), command, streams);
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
    run.out += Line(out_read.get()).drain(0);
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

const std::string EXPECTED_STDOUT = start_message + transmitted + powered_off;

TEST(UpdaterProgress, ShowsProgressOnAStderrTerminal)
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
    for (const auto &draw : draws) {
        const int percent = std::stoi(draw.substr(0, 4));
        EXPECT_GE(percent, last_percent) << err;
        last_percent = percent;
    }
    // Rate limit: 64 blocks, but at most one draw per 100 ms, plus the first and the last.
    EXPECT_LE(static_cast<long long>(draws.size()), run.transfer_ms / 100 + 3) << err;
}

TEST(UpdaterProgress, DrawsNoProgressWhenStderrIsNoTerminal)
{
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    Fd err_read(err[0]);
    Fd err_write(err[1]);
    const TerminalRun run = run_with_stderr(err_write.get(), 64 * KiB);
    err_write.reset();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, EXPECTED_STDOUT);
    EXPECT_EQ(Line(err_read.get()).drain(0), "");
}

// A terminal stopped with Ctrl-S takes no output; the progress line must not hold up the update.
TEST(UpdaterProgress, StoppedTerminalDoesNotStallTheTransfer)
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
TEST(UpdaterProgress, StoppedStandardOutputDoesNotHoldUpTheModem)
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
    Peer peer(modem.master.get(), [&script](Peer &p) { script(p); });
    Streams streams;
    streams.out = terminal.slave.get();
    const std::vector<std::string> command =
        flasher_command({"-a", modem.slave_path, "id", dir / "firmware"});
    Child tool(command.front(), command, streams);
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
