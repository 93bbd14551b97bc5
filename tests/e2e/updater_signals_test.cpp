// SIGINT, SIGTERM and SIGHUP against the real executable at every stage of an update: in update mode
// the modem gets the cancel sequence and the operator one message; before it, a silent status 1.
#include "harness/line.h"
#include "harness/scripted_update.h"
#include "harness/sim.h"
#include "harness/update.h"
#include "messages.h"
#include "signals.h"
#include "tty.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <termios.h>
#include <vector>

namespace mf::testing {
namespace {

using Silence = UpdateScript::Silence;

// Waits up to `limit_ms` until process `pid` has taken `signal`: it is pending for the process no
// more. A second signal sent before that may be taken first (the lower number goes first).
bool taken(pid_t pid, int signal, int limit_ms)
{
    const unsigned long long bit = 1ULL << (signal - 1);
    return holds_within(limit_ms, [&] {
        std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
                (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) {
                return false;
            }
        }
        return true;
    });
}

std::size_t count_of(const std::string &text, std::string_view part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

const std::string START = start_message;
const std::string SENT = transmitted;
// The pseudo-terminal has no sysfs directory: the watch waits for its return.
const std::string RESTART = powered_off;

std::string interrupted(const char *signal)
{
    return std::string("Update interrupted by ") + signal + "; the update was cancelled on the modem.\n";
}

// A package whose image has `size` bytes, and a scripted modem on a pseudo-terminal that answers
// each block after `ack_delay_ms`.
struct ScriptedModem {
    explicit ScriptedModem(std::size_t size, int ack_delay_ms = 40)
    {
        make_package(dir.path(), std::string(size, '\x33'));
        script.ack_delay_ms = ack_delay_ms;
        peer.emplace(line.master.get(), [this](Peer &p) { script(p); });
    }
    // The updater's command line for this modem and package.
    std::vector<std::string> command() const
    {
        return flasher_command({"-a", line.slave_path, "id", dir / "firmware"});
    }

    TempDir dir;
    PtyPair line = PtyPair::open();
    UpdateScript script;
    std::optional<Peer> peer;
};

TEST(UpdaterSignals, InterruptionAtEveryStage)
{
    enum class Until { identification_asked, update_command_seen, blocks_acknowledged, output };
    // The cancel sequence: none, the whole of it, or its start (a second signal cuts it short).
    enum class Cancel { none, whole, cut };
    const struct {
        const char *stage;
        Silence silent_at;
        int ack_delay_ms;
        Until until;
        std::string output; // with Until::output: what standard output shows by then
        int signal;
        int second_signal; // sent 300 ms after the run took the first, while the cancel goes out
        Cancel cancel;
        std::string out;
    } cases[] = {
        // Before update mode: nothing more goes to the modem, nothing is printed.
        {"waiting for the identification", Silence::identification, 0, Until::identification_asked, "",
         SIGTERM, 0, Cancel::none, ""},
        {"waiting for the identification", Silence::identification, 0, Until::identification_asked, "",
         SIGHUP, 0, Cancel::none, ""},
        // From the update command to the verdict: cancel sequence, then the message.
        {"waiting for \"ONGOING\"", Silence::update_command, 0, Until::update_command_seen, "", SIGINT, 0,
         Cancel::whole, interrupted("SIGINT")},
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGTERM, 0, Cancel::whole,
         START + interrupted("SIGTERM")},
        // A second signal cuts the cancel short: the run ends at once, with the first signal's message.
        {"sending blocks, again during the cancel", Silence::none, 40, Until::blocks_acknowledged, "", SIGHUP,
         SIGINT, Cancel::cut, START + interrupted("SIGHUP")},
        // Every other signal whose default is to end the process is handled the same way.
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGUSR2, 0, Cancel::whole,
         START + interrupted("SIGUSR2")},
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGQUIT, 0, Cancel::whole,
         START + interrupted("SIGQUIT")},
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGALRM, 0, Cancel::whole,
         START + interrupted("SIGALRM")},
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGRTMIN + 3, 0, Cancel::whole,
         START + interrupted("SIGRTMIN+3")},
        {"waiting for \"ONGOING\"", Silence::update_command, 0, Until::update_command_seen, "", SIGUSR1, 0,
         Cancel::whole, interrupted("SIGUSR1")},
        {"waiting for the identification", Silence::identification, 0, Until::identification_asked, "",
         SIGXCPU, 0, Cancel::none, ""},
        {"waiting for the verdict", Silence::verdict, 0, Until::output, START + SENT, SIGTERM, 0,
         Cancel::whole, START + SENT + interrupted("SIGTERM")},
        // After the verdict (the restart watch) the modem is out of update mode: a silent status 1.
        {"watching the restart", Silence::none, 0, Until::output, START + SENT + RESTART, SIGINT, 0,
         Cancel::none, START + SENT + RESTART},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stage) + ", signal " + std::to_string(c.signal));
        TempDir dir;
        make_package(dir.path(), std::string(64 * 1024, '\x33'));
        PtyPair modem = PtyPair::open();
        // The device side in line mode, as a fresh tty is: the updater makes it raw and must put it back.
        termios before{};
        ASSERT_EQ(::tcgetattr(modem.slave.get(), &before), 0);
        before.c_lflag |= ICANON | ECHO | ISIG;
        before.c_iflag |= ICRNL | IXON;
        ASSERT_EQ(::tcsetattr(modem.slave.get(), TCSANOW, &before), 0);
        ASSERT_EQ(::tcgetattr(modem.slave.get(), &before), 0);
        UpdateScript script;
        script.silent_at = c.silent_at;
        script.ack_delay_ms = c.ack_delay_ms;
        Peer peer(modem.master.get(), [&script](Peer &p) { script(p); });
        const std::vector<std::string> command =
            flasher_command({"-a", modem.slave_path, "id", dir / "firmware"});
        Child child(command.front(), command);

        bool reached = false;
        switch (c.until) {
        case Until::identification_asked:
            reached = UpdateScript::wait_for(script.stage, 1, 10000);
            break;
        case Until::update_command_seen:
            reached = UpdateScript::wait_for(script.stage, 2, 10000);
            break;
        case Until::blocks_acknowledged:
            reached = UpdateScript::wait_for(script.blocks, 3, 20000);
            break;
        case Until::output:
            reached = child.wait_for_output(c.output, 20000);
            break;
        }
        ASSERT_TRUE(reached);
        Peer::pause(50); // the tool is waiting again
        child.kill(c.signal);
        if (c.second_signal != 0) {
            ASSERT_TRUE(taken(child.pid(), c.signal, 10000));
            Peer::pause(300);
            child.kill(c.second_signal);
        }
        const auto ending = Clock::now();
        const ProcessResult result = child.finish();
        if (c.second_signal != 0) {
            EXPECT_LT(ms_since(ending), 1000) << "the second signal ends the run at once";
        }
        const std::string wire = peer.finish();

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
        termios after{};
        ASSERT_EQ(::tcgetattr(modem.slave.get(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the tty's settings are restored";
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.find("An error occured"), std::string::npos);
        if (c.cancel == Cancel::whole) {
            // The whole sequence, once, as the last thing on the line.
            EXPECT_TRUE(wire.ends_with(xmodem_cancel_sequence()))
                << "line ends with: " << wire.substr(wire.size() - std::min<std::size_t>(wire.size(), 100));
            EXPECT_EQ(count_of(wire, XMODEM_CANCEL_LINE), static_cast<std::size_t>(XMODEM_CANCEL_LINE_COUNT));
        } else if (c.cancel == Cancel::cut) {
            // Its start, as the last thing on the line.
            const std::size_t at = wire.find(XMODEM_CANCEL_LINE);
            ASSERT_NE(at, std::string::npos);
            EXPECT_TRUE(xmodem_cancel_sequence().starts_with(wire.substr(at)))
                << "the line does not end with the start of the cancel sequence";
            EXPECT_LT(count_of(wire, XMODEM_CANCEL_LINE), static_cast<std::size_t>(XMODEM_CANCEL_LINE_COUNT));
        } else {
            EXPECT_EQ(wire.find(XMODEM_CANCEL_COMMAND), std::string::npos);
            EXPECT_FALSE(wire.ends_with('\x18')); // (block data may hold the byte; the line's end may not)
        }
    }
}

// A stop asked for during the preparations (the tty open and locked, ModemManager asked, the port
// being scanned: the updater is held in its scan) ends the run as one in the wait for the first
// answer does, with status 1 and nothing printed, and before a byte has gone to the modem.
TEST(UpdaterSignals, StopDuringThePreparationsReachesNoModem)
{
    SKIP_WITHOUT_SIMULATION();
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_name(signal));
        Package package;
        package.write(pattern(5000), targets);
        const HeldUpdateRun run = run_held_update(package, signal);
        ASSERT_TRUE(run.held) << run.describe();
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.record, "") << "the modem was written to after the stop";
        EXPECT_GE(run.ending, 0);
        EXPECT_LT(run.ending, SETTLE_LIMIT + OUTPUT_FINISH_LIMIT);
    }
}

// One request delivered twice at once (to the process group, and passed on by a wrapper or a
// parent's death signal as well) is one request: the cancel sequence goes out whole.
TEST(UpdaterSignals, OneStopDeliveredTwiceIsOneStop)
{
    ScriptedModem modem(64 * 1024);
    Child child(modem.command().front(), modem.command());
    ASSERT_TRUE(UpdateScript::wait_for(modem.script.blocks, 3, 20000));
    child.kill(SIGTERM);
    child.kill(SIGINT);
    const ProcessResult result = child.finish();
    EXPECT_EQ(result.status, 1);
    // Whichever the process took first names the interruption.
    EXPECT_TRUE(result.out == START + interrupted("SIGTERM") || result.out == START + interrupted("SIGINT"))
        << result.out;
    const std::string wire = modem.peer->finish();
    EXPECT_TRUE(wire.ends_with(xmodem_cancel_sequence()));
    EXPECT_EQ(count_of(wire, XMODEM_CANCEL_LINE), static_cast<std::size_t>(XMODEM_CANCEL_LINE_COUNT));
}

// A signal its caller set to be ignored (nohup's SIGHUP; SIGINT and SIGQUIT for a job a script
// started with &) was not meant for the run: the update goes on to its end.
TEST(UpdaterSignals, IgnoredSignalsStayIgnored)
{
    for (const auto &[signal, name] :
         {std::pair{SIGHUP, "HUP"}, std::pair{SIGINT, "INT"}, std::pair{SIGQUIT, "QUIT"}}) {
        SCOPED_TRACE(name);
        ScriptedModem modem(16 * 1024);
        std::vector<std::string> command{"/bin/sh", "-c", std::string("trap '' ") + name + "; exec \"$@\"",
                                         "sh"};
        for (const std::string &word : modem.command()) {
            command.push_back(word);
        }
        Child child("/bin/sh", command);
        ASSERT_TRUE(UpdateScript::wait_for(modem.script.blocks, 3, 20000));
        child.kill(signal);
        ASSERT_TRUE(child.wait_for_output(START + SENT + RESTART, 20000));
        child.kill(SIGTERM); // not ignored: the restart watch ends
        const ProcessResult result = child.finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, START + SENT + RESTART);
        EXPECT_EQ(modem.peer->finish().find(XMODEM_CANCEL_COMMAND), std::string::npos);
    }
}

// A line whose output is held (CTS low; here the pseudo-terminal stopped with TCOOFF) takes no
// byte: the run is stuck in a write. A signal still ends it, with its message, within a few seconds;
// a second signal ends it at once.
TEST(UpdaterSignals, SignalEndsTheRunOnAHeldLine)
{
    enum class Hold { before_the_start, mid_transfer, during_the_cancel };
    const struct {
        const char *stage;
        Hold hold;
        int second_signal; // sent 500 ms after the run took the first
        std::string out;
    } cases[] = {
        {"held before the start", Hold::before_the_start, 0, ""},
        {"held mid-transfer", Hold::mid_transfer, 0, START + interrupted("SIGTERM")},
        {"held mid-transfer, signalled twice", Hold::mid_transfer, SIGINT, START + interrupted("SIGTERM")},
        {"held during the cancel", Hold::during_the_cancel, 0, START + interrupted("SIGTERM")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stage);
        ScriptedModem modem(64 * 1024);
        if (c.hold == Hold::before_the_start) {
            ASSERT_EQ(::tcflow(modem.line.slave.get(), TCOOFF), 0);
        }
        Child child(modem.command().front(), modem.command());

        if (c.hold == Hold::before_the_start) {
            Peer::pause(300); // writing ATI
        } else {
            ASSERT_TRUE(UpdateScript::wait_for(modem.script.blocks, 3, 20000));
        }
        if (c.hold == Hold::mid_transfer) {
            ASSERT_EQ(::tcflow(modem.line.slave.get(), TCOOFF), 0);
            Peer::pause(300); // the next frame waits for the line
        }
        child.kill(SIGTERM);
        if (c.hold == Hold::during_the_cancel) {
            Peer::pause(250); // some of the sequence is out
            ASSERT_EQ(::tcflow(modem.line.slave.get(), TCOOFF), 0);
        }
        if (c.second_signal != 0) {
            ASSERT_TRUE(taken(child.pid(), SIGTERM, 10000));
            Peer::pause(500);
            child.kill(c.second_signal);
        }
        const auto signalled = Clock::now();
        const ProcessResult result = child.finish();
        const long long ending_ms = ms_since(signalled);
        ::tcflow(modem.line.slave.get(), TCOON);
        modem.peer->finish();

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_LT(ending_ms, c.second_signal != 0 ? 1000 : 6000);
    }
}

// A signal with standard output on a full pipe that nobody reads: the cancel sequence goes out whole
// and the run ends within a few seconds, its message dropped.
TEST(UpdaterSignals, SignalEndsTheRunWithStandardOutputStalled)
{
    ScriptedModem modem(64 * 1024);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]), writer(ends[1]);
    ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
    Streams streams;
    streams.out = writer.get();
    Child child(modem.command().front(), modem.command(), streams);
    ASSERT_TRUE(UpdateScript::wait_for(modem.script.blocks, 3, 20000));
    // The log stalls mid-transfer: the pipe fills up and nobody reads it any more. (Filled through
    // an open file of its own: the tool's standard output stays blocking.)
    writer.reset(
        ::open(("/proc/self/fd/" + std::to_string(writer.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer);
    while (::write(writer.get(), ".", 1) > 0) {
    }
    writer.reset();
    child.kill(SIGTERM);
    const auto signalled = Clock::now();
    const int status = child.wait(20000);
    EXPECT_LT(ms_since(signalled), 8000);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(modem.peer->finish().ends_with(xmodem_cancel_sequence()));
}

} // namespace
} // namespace mf::testing
