// The updater's warning about other programs on the modem's port.
#include "flasher.h"
#include "harness/scripted_update.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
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

} // namespace
} // namespace mf::testing
