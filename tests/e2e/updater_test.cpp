// The update command, the transfer, the verdict and the restart, end to end: the real modem-flasher
// against the real modem-sim, which receives the image with the project's XMODEM receiver, checks
// its MD5 and restarts in a tmpfs over /sys/class/tty (a private mount namespace).
#include "dialogue.h"
#include "fd.h"
#include "harness/sim.h"
#include "harness/status.h"
#include "harness/update.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mf::testing {
namespace {

// Fills `package` with a 5000-byte image for the simulated modem and runs the update against
// modem-sim started with `sim_options`, ended after `limit_s`.
UpdateRun run_small_update(Package &package, const std::vector<std::string> &sim_options, int limit_s = 90)
{
    package.write(pattern(5000), targets);
    return run_update(package, sim_options, limit_s);
}

// Wire size of an image sent as 1024-byte blocks, then 128-byte blocks (the last one padded).
std::size_t frames_size(std::size_t image)
{
    return image / 1024 * 1029 + (image % 1024 + 127) / 128 * 133;
}

TEST(Updater, FewMegabyteImageIsVerifiedByTheModem)
{
    SKIP_WITHOUT_SIMULATION();
    // The image itself ends in ten bytes of 26, the pad byte: the modem must still find the exact
    // image among the candidate lengths (its last 128-byte block carries 100 bytes and 28 pad bytes).
    std::string image = pattern(3 * 1024 * 1024 + 100);
    image.replace(image.size() - 10, 10, std::string(10, '\x1a'));
    Package package;
    package.write(image, targets);

    const UpdateRun run = run_update(package, {});
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    EXPECT_EQ(run.report.at("image_received"), "1");
    EXPECT_EQ(run.report.at("image_verified"), "1");
    EXPECT_EQ(run.report.at("image_size"), std::to_string(image.size()));
    EXPECT_EQ(run.report.at("image_bytes"), std::to_string(image.size() + 28));
    EXPECT_EQ(run.report.at("naks_sent"), "0");
    EXPECT_EQ(run.report.at("verdict"), "ok");
    EXPECT_EQ(run.report.at("restarted"), "1");
    EXPECT_EQ(run.report.at("cancel_seen"), "0");
    // The dialogue, every frame in order, one EOT, and nothing after it. (Of 3000 frames, one may
    // go again on a busy machine, its answer later than the sender's wait for one.)
    EXPECT_EQ(run.record.substr(0, dialogue(package).size()), dialogue(package));
    const auto transfer = transfer_on_wire(run.record, dialogue(package).size(), image);
    ASSERT_TRUE(transfer) << "the modem received other bytes than the image's frames";
    EXPECT_EQ(transfer->eots, 1u);
    EXPECT_EQ(transfer->end, run.record.size());
}

// No "ONGOING\r\n" before a 5000 ms silence: the modem is not in update mode, so nothing more is sent.
TEST(Updater, ErrorToTheUpdateCommandSendsNoCancel)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    const UpdateRun run = run_small_update(package, {"--on-update", "\\r\\nERROR\\r\\n"});
    EXPECT_EQ(run.status, 1) << run.describe();
    EXPECT_EQ(run.out, "Could not start firmware update on modem\n");
    EXPECT_EQ(run.record, dialogue(package));
    EXPECT_GE(run.seconds, 4.9);
    EXPECT_EQ(run.report.at("cancel_seen"), "0");
}

// The time in modem-sim's log (s since it started) of its first line after `after` that contains
// `event`; -1 when there is none.
double logged_at(const std::string &log, std::string_view event, std::string_view after = {})
{
    std::size_t at = after.empty() ? 0 : log.find(after);
    if (at == std::string::npos || (at = log.find(event, at)) == std::string::npos) {
        return -1;
    }
    const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    return std::strtod(log.c_str() + line + std::string_view("modem-sim:").size(), nullptr);
}

// The modem's verdict on the whole image decides how the run ends. "OK": the modem restarts.
// "ERROR" or "+CME ERROR: 3" is heard at once: the cancel sequence, byte for byte, then the modem's
// answer and the failure, the line given back within 2.5 s of the verdict (both times modem-sim's).
// A verdict that never comes is lost, as ever: the failure without an answer to show, after the
// 10 s silence and the cancel sequence, or at once when the line hangs up (nothing reaches the
// modem then).
TEST(Updater, ModemVerdictDecidesHowTheRunEnds)
{
    SKIP_WITHOUT_SIMULATION();
    const std::string failed = "Firmware update failed on modem\n";
    const std::string received = " received "; // the transfer's end
    const std::string closed = "session ended (host-closed)";
    const double silence_s = UPDATE_VERDICT_TIMEOUT / 1000.0;
    struct Case {
        const char *name;
        std::vector<std::string> sim_options;
        std::string messages; // after the transfer's
        bool cancelled;
        // From modem-sim's log line `from` (after the transfer's end) to the host closing the line,
        // in s: at least `min_s`, less than `max_s` (0: the host does not close it first).
        std::string from;
        double min_s, max_s;
        const char *outcome; // the status channel's
    };
    const std::vector<Case> cases = {
        {"OK", {}, restarted, false, "", 0, 0, "accepted"},
        {"ERROR",
         {"--verdict", "\\r\\nERROR\\r\\n"},
         "The modem refused the image: ERROR\n" + failed,
         true,
         "modem: \\r\\nERROR",
         0,
         2.5,
         "refused"},
        {"+CME ERROR: 3",
         {"--verdict", "\\r\\n+CME ERROR: 3\\r\\n"},
         "The modem refused the image: +CME ERROR: 3\n" + failed,
         true,
         "modem: \\r\\n+CME ERROR: 3",
         0,
         2.5,
         "refused"},
        // From the transfer's end: the silence, then the cancel sequence (1.6 s).
        {"silence", {"--verdict", ""}, failed, true, received, silence_s, silence_s + 1.6 + 5, "unknown"},
        {"hang-up", {"--hangup", "verdict"}, failed, false, "", 0, 0, "unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        package.write(pattern(20'000), targets);
        TempDir scratch;
        const UpdateRun run = run_update(package, c.sim_options, 90, {},
                                         flasher_with_status(scratch / "status", UPDATE_ARGUMENTS));
        EXPECT_EQ(status_outcome(read_file(scratch / "status")), c.outcome);
        const bool accepted = c.messages == restarted;
        EXPECT_EQ(run.status, accepted ? 0 : 1) << run.describe();
        EXPECT_EQ(run.out, start_message + transmitted + c.messages);
        EXPECT_EQ(run.report.at("image_verified"), "1");
        EXPECT_EQ(run.report.at("restarted"), accepted ? "1" : "0");
        EXPECT_EQ(run.report.at("cancel_seen"), c.cancelled ? "1" : "0");
        // The dialogue, every frame in order, EOT, then the cancel sequence or nothing.
        EXPECT_EQ(run.record.substr(0, dialogue(package).size()), dialogue(package));
        const auto transfer = transfer_on_wire(run.record, dialogue(package).size(), package.image);
        ASSERT_TRUE(transfer) << run.describe();
        EXPECT_EQ(transfer->eots, 1u);
        EXPECT_EQ(run.record.substr(transfer->end), c.cancelled ? xmodem_cancel_sequence() : "");
        if (c.max_s > 0) {
            const double from = logged_at(run.sim_log, c.from, received);
            // When the host had closed the line by: modem-sim's end of the session for that, or its
            // end by simulate.sh's signal when that came first (the updater had ended by then).
            double to = logged_at(run.sim_log, closed, received);
            if (to < 0) {
                to = logged_at(run.sim_log, ": ending the session", received);
            }
            ASSERT_GE(from, 0) << run.sim_log;
            ASSERT_GE(to, 0) << run.sim_log;
            EXPECT_GE(to - from, c.min_s) << run.sim_log;
            EXPECT_LT(to - from, c.max_s) << run.sim_log;
        }
        if (std::string(c.name) == "hang-up") {
            EXPECT_LT(run.seconds, silence_s) << "a hung-up line was waited on";
        }
    }
}

// "OK" inside other text is no verdict: "+UFWUPD: BROKEN" then "ERROR" is a refusal.
TEST(Updater, VerdictWithOkInsideOtherTextFails)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    const UpdateRun run =
        run_small_update(package, {"--verdict", "\\r\\n+UFWUPD: BROKEN\\r\\n\\r\\nERROR\\r\\n"});
    EXPECT_EQ(run.status, 1) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted +
                           "The modem refused the image: ERROR\nFirmware update failed on modem\n");
    EXPECT_EQ(run.report.at("verdict"), "custom");
}

// Every failed transfer ends with the cancel sequence, right after the last thing the sender sent,
// and then "Error in xmodem transmission" behind the sender's own message.
TEST(Updater, FailedTransfersEndWithTheCancelSequence)
{
    SKIP_WITHOUT_SIMULATION();
    struct Case {
        const char *name;
        std::vector<std::string> sim_options;
        std::string messages;
        bool frames_sent;
        const char *restarted;
    };
    const std::vector<Case> cases = {
        {"NAK instead of C", {"--start", "nak"}, "XModem receiver does not support xmodem-crc\n", false, "0"},
        {"junk instead of C",
         {"--start", "junk"},
         "Expected XModem transmission start. Received other data.",
         false,
         "0"},
        // The modem got the whole image and restarts; only its ACK to EOT is lost. The verdict that
        // follows is no answer to EOT: after the 3 s wait the updater reports the missing ACK.
        {"no ACK to EOT",
         {"--no-eot-ack"},
         "Transmission done, but XModem receiver did not acknowledge end of transmission.\n",
         true,
         "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        package.write(pattern(3000), targets);
        const UpdateRun run = run_update(package, c.sim_options);
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_EQ(run.out, start_message + c.messages + "Error in xmodem transmission\n");
        EXPECT_EQ(run.record.substr(0, dialogue(package).size()), dialogue(package));
        std::size_t cancel_at = dialogue(package).size();
        if (c.frames_sent) {
            // Every frame in order, one EOT.
            const auto transfer = transfer_on_wire(run.record, cancel_at, package.image);
            ASSERT_TRUE(transfer) << run.describe();
            EXPECT_EQ(transfer->eots, 1u);
            cancel_at = transfer->end;
        }
        EXPECT_EQ(run.record.substr(cancel_at), xmodem_cancel_sequence());
        EXPECT_EQ(run.report.at("cancel_seen"), "1");
        EXPECT_EQ(run.report.at("restarted"), c.restarted);
    }
}

// The line going away in the middle of the transfer: the sender's attempts fail at once (no
// waiting on a dead line), then the cancel sequence is tried and the run ends with status 1.
TEST(Updater, LineGoingAwayMidTransferEndsTheRun)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(20'000), targets);
    const UpdateRun run = run_update(package, {"--hangup", "transfer:3"});
    EXPECT_EQ(run.status, 1) << run.describe();
    EXPECT_EQ(run.out, start_message + "XModem transmission broken\nError in xmodem transmission\n");
    EXPECT_EQ(run.report.at("blocks_acked"), "3");
    EXPECT_EQ(run.report.at("end"), "hangup");
}

// NAKs for chosen blocks, a lost ACK and random bit flips: the sender repeats the blocks and the
// modem still verifies the exact image.
TEST(Updater, LineFaultsAreRepairedByRepeatedBlocks)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    const std::string image = pattern(40'000, 7);
    package.write(image, targets);
    const UpdateRun run =
        run_update(package, {"--nak-blocks", "1,7", "--lose-ack", "3", "--flip-rate", "0.1", "--seed", "3"});
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    EXPECT_EQ(run.report.at("image_verified"), "1");
    EXPECT_EQ(run.report.at("image_size"), std::to_string(image.size()));
    EXPECT_GE(std::stol(run.report.at("faults_injected")), 3);
    EXPECT_GE(std::stol(run.report.at("naks_sent")), 2);
    // Repeated frames make the wire longer than one copy of every frame.
    EXPECT_GT(run.record.size(), dialogue(package).size() + frames_size(image.size()) + 1);
}

// The device directory is already gone when the updater first looks (the modem powers off before
// its verdict leaves) and is back 700 ms later. An updater that slept before its first look would
// find it back, wait for a power-off that never comes and never print the restart.
TEST(Updater, RestartModemAlreadyGoneAtTheFirstCheck)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    const UpdateRun run =
        run_small_update(package, {"--power-off-delay", "0", "--power-on-delay", "700"}, 60);
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    EXPECT_EQ(run.report.at("restarted"), "1");
}

// --baud paces the line: the frames of 16 KiB (16 x 1029 bytes, plus 16 ACKs) cannot arrive faster
// than 57600 baud carries them, 2.86 s.
TEST(Updater, PacedLineCarriesTheImageAtTheLineSpeed)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(16 * 1024), targets);
    const UpdateRun run = run_update(package, {"--baud", "57600"});
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.report.at("image_verified"), "1");
    const auto at = run.sim_log.find(" bytes in ");
    ASSERT_NE(at, std::string::npos) << run.sim_log;
    EXPECT_GE(std::strtod(run.sim_log.c_str() + at + 10, nullptr), 2.86 * 0.99) << run.sim_log;
}

// The power-on never comes: the real 120 s watch. Outside `make check` (ctest label "slow", run by
// `make check-slow`); the same watch runs in process with short ticks in the restart tests.
TEST(Updater, DISABLED_RestartPowerOnNeverComes)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    const UpdateRun run = run_small_update(package, {"--no-power-on"}, 200);
    EXPECT_EQ(run.status, 1) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted + powered_off + not_powered_on);
    EXPECT_GE(run.seconds, 120.0);
    EXPECT_EQ(run.report.at("powered_off"), "1");
    EXPECT_EQ(run.report.at("restarted"), "0");
}

} // namespace
} // namespace mf::testing

namespace mf::testing {
namespace {

// Writes `bytes` at `offset` of the open file `fd`.
void write_at(int fd, off_t offset, const std::string &bytes)
{
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

// An image beyond 2 GiB (2 GiB + 1000 bytes), sent as a whole and verified by the modem: file
// positions and sizes past 2^31 must hold in the sender, and the last 1000 bytes go out as 128-byte
// blocks. The image is a sparse file with pseudo-random bytes at its start, in its middle, and
// from shortly before the 2 GiB boundary to its end, so that a block sent from a wrong position
// changes the MD5. Takes a few minutes (label slow: `make check-slow`).
TEST(Updater, DISABLED_LargeImageBeyondTwoGibIsVerifiedByTheModem)
{
    SKIP_WITHOUT_SIMULATION();
    const off_t two_gib = off_t{1} << 31;
    const off_t size = two_gib + 1000;
    Package package;
    {
        const Fd fd(::open(package.firmware().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
        write_at(fd.get(), 0, pattern(65536, 1));
        write_at(fd.get(), two_gib / 2 - 500, pattern(4096, 2));
        write_at(fd.get(), two_gib - 65536, pattern(65536 + 1000, 3));
    }
    package.checksum = md5sum_of(package.firmware());
    ASSERT_EQ(package.checksum.size(), 32u);
    write_file(package.dir / "checksum.txt", package.checksum + "\n");
    write_file(package.dir / "targets", "SimCell SIM-4G\n");

    const UpdateRun run = run_update(package, {}, 1500);
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    EXPECT_EQ(run.report.at("image_verified"), "1") << run.describe();
    EXPECT_EQ(run.report.at("image_size"), std::to_string(size));
    EXPECT_EQ(run.report.at("image_bytes"), std::to_string(two_gib + 1024)); // 8 blocks of 128, padded
    EXPECT_EQ(run.report.at("naks_sent"), "0");
    EXPECT_EQ(run.report.at("restarted"), "1");
    std::printf("2 GiB + 1000 byte image: updater ran %.1f s\n", run.seconds);
}

} // namespace
} // namespace mf::testing
