// Slow and noisy lines, odd answers and odd environments, end to end: the real modem-flasher against
// the real modem-sim (through simulate.sh). Whatever the fault, the updater's verdict must match the
// modem's: success only for an image the modem verified, and no success turned into a failure.
#include "harness/sim.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mf::testing {
namespace {

// A key of modem-sim's report, "" when missing.
std::string reported(const UpdateRun &run, const std::string &key)
{
    const auto entry = run.report.find(key);
    return entry == run.report.end() ? "" : entry->second;
}

TEST(UpdaterLineFaults, UpdatesThatTheModemVerifiesSucceed)
{
    SKIP_WITHOUT_SIMULATION();
    const struct {
        const char *name;
        std::size_t size;
        std::vector<std::string> sim_options;
        bool uart;          // the updater's tty drains at the line speed, as a serial port's does
        bool clean;         // no fault that makes frames go again
        double max_seconds; // a bound on a hang, not a speed target
    } cases[] = {
        // 1029 bytes need 1.07 s at 9600 baud, longer than the 1 s answer wait: that wait counts
        // from when the frame has left, so a block goes twice only when its ACK is late, and no late
        // ACK passes for the next.
        {"slow line", 10 * 1024, {"--baud", "9600"}, true, true, 40},
        {"slow line with bit flips",
         10 * 1024,
         {"--baud", "9600", "--flip-rate", "0.3", "--seed", "1"},
         true,
         false,
         60},
        // A stray byte follows every ACK: skipped while waiting for the answer to the next block or EOT.
        {"stray byte after every ACK, short image",
         127,
         {"--baud", "19200", "--stray-rate", "1"},
         false,
         true,
         20},
        {"stray byte after every ACK", 50'000, {"--stray-rate", "1", "--seed", "3"}, false, true, 20},
        // A NUL byte (a glitch after a modem reset) hides nothing from the search.
        {"NUL before the identification",
         5000,
         {"--on-ati", "\\x00\\r\\nSimCell SIM-4G 1.0\\r\\n\\r\\nOK\\r\\n"},
         false,
         true,
         20},
        {"NUL in the listing",
         5000,
         {"--on-listing", "\\r\\n\\x00+ULSTFILE: 1\\r\\n\\r\\nOK\\r\\n"},
         false,
         true,
         20},
        {"NUL before the verdict", 5000, {"--verdict", "\\x00\\r\\nOK\\r\\n"}, false, true, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        package.write(pattern(c.size, 7), targets);
        const UpdateRun run =
            run_update(package, c.sim_options, 120,
                       c.uart ? std::vector<std::string>{"--uart"} : std::vector<std::string>{});
        EXPECT_EQ(run.status, 0) << run.describe();
        EXPECT_EQ(run.out, start_message + transmitted + restarted);
        EXPECT_EQ(reported(run, "image_verified"), "1");
        EXPECT_EQ(reported(run, "restarted"), "1");
        EXPECT_EQ(reported(run, "cancel_seen"), "0");
        if (c.clean) {
            // Every frame in order, one EOT. A frame goes again when its answer came after the
            // sender's 1 s wait: on a busy machine now and then one does. A wait that counted from
            // before the frame had left, or a stray byte taken for a refusal, sends most of them
            // again.
            const auto transfer = transfer_on_wire(run.record, dialogue(package).size(), package.image);
            ASSERT_TRUE(transfer) << run.describe();
            EXPECT_EQ(transfer->end, run.record.size());
            EXPECT_EQ(transfer->eots, 1u);
            EXPECT_LE(transfer->repeats * 2, transfer->frames) << "frames re-sent";
        } else {
            EXPECT_NE(reported(run, "naks_sent"), "0") << "the faults were to make blocks go again";
        }
        EXPECT_LT(run.seconds, c.max_seconds);
    }
}

// A device node under another name than the kernel's (a container's --device ...:/dev/modem, a bind
// mount): the restart watch finds the modem's entry by the tty's device number. In the private
// namespace /sys/dev/char gets a tmpfs with the pseudo-terminal's entry, as the kernel has one for a
// real serial device.
TEST(UpdaterLineFaults, RenamedDeviceNodeIsWatchedByDeviceNumber)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000, 8), targets);
    TempDir scratch;
    const std::string script =
        "set -e\n"
        "tty=$1; node=$2/modem; shift 2\n"
        "mount -t tmpfs none /sys/dev/char\n"
        "ln -s \"/sys/class/tty/$(basename \"$tty\")\" \"/sys/dev/char/$(stat -c %Hr:%Lr \"$tty\")\"\n"
        ": > \"$node\"\n"
        "mount --bind \"$tty\" \"$node\"\n"
        "exec \"$@\" -a \"$node\"\n";
    const UpdateRun run = run_update(
        package, {}, 60, {},
        flasher_command({"/bin/sh", "-c", script, "sh", "@TTY@", scratch.path()}, {"1", "@FIRMWARE@"}));
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    EXPECT_EQ(reported(run, "image_verified"), "1");
    EXPECT_EQ(reported(run, "restarted"), "1");
    EXPECT_LT(run.seconds, 30);
}

// In update mode the modem asks for the image with "C" every 3 s, so an answer to the update
// command without "ONGOING\r\n" never falls silent for 5 s: the whole answer ends after 60 s.
// (About a minute: run with the slow cases.)
TEST(UpdaterLineFaults, DISABLED_TricklingAnswerEndsAfterAMinute)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000, 9), targets);
    const UpdateRun run = run_update(package, {"--on-update", "\\r\\nONGOING\\r"}, 150);
    EXPECT_EQ(run.status, 1) << run.describe();
    EXPECT_EQ(run.out, "Could not start firmware update on modem\n");
    EXPECT_EQ(run.record, dialogue(package));
    EXPECT_GE(run.seconds, 59.5);
    EXPECT_LT(run.seconds, 75);
}

} // namespace
} // namespace mf::testing
