// SIGINT, SIGTERM and SIGHUP against the real executable at every stage of an update: in update mode
// the modem gets the cancel sequence and the operator one message; before it, a silent status 1.
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "scripted_update.h"

namespace mf::testing {
namespace {

using Silence = UpdateScript::Silence;

std::size_t count_of(const std::string& text, std::string_view part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

const std::string START = "Start transmission of firmware file. This will take some time.\n";
const std::string SENT = "Firmware transmission successfull.\n";
// The pseudo-terminal has no sysfs directory: the watch waits for its return.
const std::string RESTART = "Wait for wwan modem to power off\n"
                            "Device powered off. Wait for it to power back on again.\n";

std::string interrupted(const char* signal)
{
    return std::string("Update interrupted by ") + signal + "; the update was cancelled on the modem.\n";
}

TEST(Run, InterruptionAtEveryStage)
{
    enum class Until { identification_asked, update_command_seen, blocks_acknowledged, output };
    const struct {
        const char* stage;
        Silence silent_at;
        int ack_delay_ms;
        Until until;
        std::string output; // with Until::output: what standard output shows by then
        int signal;
        int second_signal; // sent 300 ms after the first, while the cancel sequence goes out
        bool cancel;
        std::string out;
    } cases[] = {
        // Before update mode: nothing more goes to the modem, nothing is printed.
        {"waiting for the identification", Silence::identification, 0, Until::identification_asked, "", SIGTERM,
         0, false, ""},
        {"waiting for the identification", Silence::identification, 0, Until::identification_asked, "", SIGHUP,
         0, false, ""},
        // From the update command to the verdict: cancel sequence, then the message.
        {"waiting for \"ONGOING\"", Silence::update_command, 0, Until::update_command_seen, "", SIGINT, 0,
         true, interrupted("SIGINT")},
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGTERM, 0,
         true, START + interrupted("SIGTERM")},
        {"sending blocks, again during the cancel", Silence::none, 40, Until::blocks_acknowledged, "", SIGHUP,
         SIGINT, true, START + interrupted("SIGHUP")},
        // Every other signal whose default is to end the process is handled the same way.
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGUSR2, 0, true,
         START + interrupted("SIGUSR2")},
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGQUIT, 0, true,
         START + interrupted("SIGQUIT")},
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGALRM, 0, true,
         START + interrupted("SIGALRM")},
        {"sending blocks", Silence::none, 40, Until::blocks_acknowledged, "", SIGRTMIN + 3, 0, true,
         START + interrupted("SIGRTMIN+3")},
        {"waiting for \"ONGOING\"", Silence::update_command, 0, Until::update_command_seen, "", SIGUSR1, 0,
         true, interrupted("SIGUSR1")},
        {"waiting for the identification", Silence::identification, 0, Until::identification_asked, "", SIGXCPU,
         0, false, ""},
        {"waiting for the verdict", Silence::verdict, 0, Until::output, START + SENT, SIGTERM, 0, true,
         START + SENT + interrupted("SIGTERM")},
        // After the verdict (the restart watch) the modem is out of update mode: a silent status 1.
        {"watching the restart", Silence::none, 0, Until::output, START + SENT + RESTART, SIGINT, 0, false,
         START + SENT + RESTART},
    };
    for (const auto& c : cases) {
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
        Peer peer(modem.master.get(), [&script](Peer& p) { script(p); });
        Child child(flasher_binary(), {flasher_binary(), "-a", modem.slave_path, "id", dir / "firmware"});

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
            Peer::pause(300);
            child.kill(c.second_signal);
        }
        const ProcessResult result = child.finish();
        const std::string wire = peer.finish();

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
        termios after{};
        ASSERT_EQ(::tcgetattr(modem.slave.get(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the tty's settings are restored";
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.find("An error occured"), std::string::npos);
        if (c.cancel) {
            // The whole sequence, once, as the last thing on the line.
            EXPECT_TRUE(wire.ends_with(cancel_sequence()))
                << "line ends with: " << wire.substr(wire.size() - std::min<std::size_t>(wire.size(), 100));
            EXPECT_EQ(count_of(wire, "CANCEL\r\n"), 11u);
        } else {
            EXPECT_EQ(wire.find("CANCEL"), std::string::npos);
            EXPECT_FALSE(wire.ends_with('\x18')); // (block data may hold the byte; the line's end may not)
        }
    }
}

} // namespace
} // namespace mf::testing
