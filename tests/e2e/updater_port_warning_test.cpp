// The updater's warning about other programs on the modem's port.
#include "flasher.h"
#include "harness/line.h"
#include "harness/scripted_update.h"
#include "harness/sim.h"
#include "messages.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterPortWarning, WarnsOnStderrAboutAnotherProgramOnThePort)
{
    TempDir dir;
    make_package(dir.path());
    const std::string no_match = "This modem does not match any of the specified targets\n";
    for (const bool other_program : {true, false}) {
        SCOPED_TRACE(other_program ? "another program holds the port"
                                   : "only the test (the parent) holds it");
        PtyPair modem = PtyPair::open();
        std::unique_ptr<Holder> holder;
        if (other_program) {
            holder = std::make_unique<Holder>(modem.slave_path);
        }
        std::atomic<bool> asked{false};
        Peer peer(modem.master.get(), [&asked](Peer &p) {
            p.expect("ATI\r\n");
            asked = true;
            p.send("\r\nsome other modem\r\nOK\r\n"); // ends the run right after the warning
        });

        const ProcessResult result = run_flasher({"-a", modem.slave_path, "id", dir / "firmware"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, no_match); // standard output as without the warning
        if (other_program) {
            EXPECT_EQ(result.err, "Warning: sleep (pid " + std::to_string(holder->pid()) + ") also has " +
                                      modem.slave_path +
                                      " open; what it sends can disturb the update.\n"
                                      "Warning: stop it, or tell it to leave the port alone, until the "
                                      "update is over.\n");
        } else {
            EXPECT_EQ(result.err, "");
        }
        peer.finish();
        EXPECT_TRUE(asked.load()); // the run went on to ask the modem after the warning
        EXPECT_EQ(peer.error(), "");
    }
}

// A character device that is no modem port (/dev/null, a mem device in the host's sysfs) is refused
// at its open, before the scan: not a line about the processes that have it open (one is made sure
// of here), however many there are.
TEST(UpdaterPortWarning, NoModemPortIsRefusedBeforeTheScan)
{
    if (::access("/sys/dev/char/1:3/subsystem", F_OK) != 0) {
        GTEST_SKIP() << "no sysfs entry for /dev/null (1:3) here";
    }
    TempDir dir;
    make_package(dir.path());
    const Holder holder("/dev/null");
    const ProcessResult result = run_flasher({"-a", "/dev/null", "id", dir / "firmware"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Cannot open serial device /dev/null. Error: not a modem port (a mem device)\n");
    EXPECT_EQ(result.err, "");
}

// The path of the tty that simulate.sh gave the updater.
std::string tty_of(const std::string &results)
{
    std::string tty = read_file(results + "/tty");
    if (!tty.empty()) {
        tty.pop_back(); // the line end
    }
    return tty;
}

// Standard error is a pipe that is full and stays so (its reader has stalled) when the updater
// warns about another program on its port: the warning waits there and holds up nothing. Without a
// signal the update is made; a stop during the preparations ends the run once the end of the run
// has given the warning its time (OUTPUT_FINISH_LIMIT), with nothing sent to the modem.
TEST(UpdaterPortWarning, FullStandardErrorHoldsNothingUp)
{
    SKIP_WITHOUT_SIMULATION();
    for (const int signal : {0, SIGTERM}) {
        SCOPED_TRACE(signal == 0 ? "no signal" : "SIGTERM");
        Package package;
        package.write(pattern(5000), targets);
        FullPipe err;
        std::optional<Holder> holder;
        const HeldUpdateRun run =
            run_held_update(package, signal, "2>'" + err.path() + "'", [&holder](const std::string &results) {
                holder.emplace(tty_of(results)); // found by the scan the updater is held in
            });
        ASSERT_TRUE(run.held) << run.describe();
        ASSERT_TRUE(holder);
        expect_held_run_ended(run, signal);
    }
}

// Standard output and error one open file (2>&1 into one pipe) that is full for a while: the
// warnings and the message after them come out in the order they were printed.
TEST(UpdaterPortWarning, WarningsAndMessagesKeepTheirOrderOnOneOpenFile)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000), "OtherVendor X-1\n"); // no target matches: a message on standard output
    FullPipe both;
    PreparationHold hold;
    std::optional<Holder> holder;
    std::string tty;
    std::string text;
    const UpdateRun run = run_update(
        package, {}, 60, {}, hold.command(">'" + both.path() + "' 2>&1"), [&](const std::string &results) {
            ASSERT_TRUE(hold.reached());
            tty = tty_of(results);
            holder.emplace(tty);
            hold.release();
            // ATI is answered at once: the message follows the warnings into the full pipe.
            ASSERT_TRUE(holds_within(30'000, [&] { return read_file(results + "/record") == "ATI\r\n"; }));
            text = both.read_to_end();
        });
    ASSERT_TRUE(holder);
    EXPECT_EQ(run.status, 1) << run.describe();
    ASSERT_TRUE(text.starts_with(std::string(both.filled(), '.'))) << text.substr(0, 100);
    EXPECT_EQ(text.substr(both.filled()),
              "Warning: sleep (pid " + std::to_string(holder->pid()) + ") also has " + tty +
                  " open; what it sends can disturb the update.\n"
                  "Warning: stop it, or tell it to leave the port alone, until the update is over.\n"
                  "This modem does not match any of the specified targets\n");
}

} // namespace
} // namespace mf::testing
