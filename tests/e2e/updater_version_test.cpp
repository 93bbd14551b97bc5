// A package with a version, end to end: the real modem-flasher against modem-sim, which comes back
// after its restart as the restarted modem on the tty that came back (the same one, or a new one
// under /dev/<name> when its old tty was held). The updater leaves a modem that already shows the
// version alone, and otherwise ends with the restarted modem's answer to ATI.
#include "harness/sim.h"
#include "harness/status.h"
#include "harness/update.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mf::testing {
namespace {

// What the simulated modem shows before the update (its default) and once it runs the image.
const std::string NEW_ATI = R"(\r\nSimCell SIM-4G 2.0\r\n\r\nOK\r\n)";
const std::string NOW_RUNS = "The modem now runs firmware 2.0.\n";
const std::string FELL_BACK = "The modem restarted with other firmware: SimCell SIM-4G 1.0\n";
const std::string NO_ANSWER = "The modem did not answer after its restart: firmware 2.0 is not confirmed.\n";

// A 5000-byte image for the simulated modem, with `version` as the package's version file (none:
// no file).
void write_package(Package &package, const std::optional<std::string> &version)
{
    package.write(pattern(5000), targets);
    if (version) {
        write_file(package.dir / "version", *version + "\n");
    }
}

// The count of "AT" commands at the start of `wire`, and what follows them.
std::pair<int, std::string> ats_then(std::string_view wire)
{
    int count = 0;
    while (wire.starts_with("AT\r\n")) {
        wire.remove_prefix(4);
        ++count;
    }
    return {count, std::string(wire)};
}

// The updater run by a shell that holds the tty open through the whole run (a terminal program
// left open): the modem comes back under the next free tty number.
std::vector<std::string> holding_the_tty()
{
    return {"/bin/bash", "-c", "exec 3<>@TTY@; " + shell_command("modem-flasher") + " -a @TTY@ 1 @FIRMWARE@"};
}

struct Case {
    const char *name;
    std::optional<std::string> version;
    std::vector<std::string> sim_options;
    std::vector<std::string> command; // empty: the updater alone
    int status;
    std::string out;        // after the update's messages up to "Modem was successfully restarted"
    int min_ats;            // "AT"s the restarted modem got at least
    std::string after_tail; // and what it got after them
    const char *outcome;    // the status channel's (with the updater alone)
};

// The confirmation's table: each way the restarted modem answers, the tty it comes back on, and
// a package without a version, whose run stays what it was.
TEST(UpdaterVersion, TheRestartedModemDecides)
{
    SKIP_WITHOUT_SIMULATION();
    const std::vector<std::string> shows_new = {"--on-ati-after", NEW_ATI};
    const auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), shows_new.begin(), shows_new.end());
        return more;
    };
    const Case cases[] = {
        // Without a version nothing goes to the restarted modem and the run is as it always was.
        {"no version", std::nullopt, shows_new, {}, 0, "", 0, "", "accepted"},
        {"shown after the restart", "2.0", shows_new, {}, 0, NOW_RUNS, 1, ATI, "confirmed"},
        {"fell back to its old image",
         "2.0",
         with({"--fallback"}),
         {},
         1,
         FELL_BACK,
         1,
         ATI,
         "not-confirmed"},
        // "AT" once a second until it answers OK.
        {"silent for 3 s", "2.0", with({"--at-ready-delay", "3000"}), {}, 0, NOW_RUNS, 2, ATI, "confirmed"},
        {"ERROR for 3 s",
         "2.0",
         with({"--at-error-after-restart", "3000"}),
         {},
         0,
         NOW_RUNS,
         2,
         ATI,
         "confirmed"},
        // A USB modem: back under its own name, and under another one (ttyUSB6) at /dev/ttyUSB6.
        {"USB, own name", "2.0", with({"--usb", "usb-serial"}), {}, 0, NOW_RUNS, 1, ATI, "confirmed"},
        {"USB, renamed", "2.0", with({"--usb", "usb-serial"}), holding_the_tty(), 0,
         "The modem's tty is now /dev/ttyUSB6\n" + NOW_RUNS, 1, ATI, ""},
        {"USB, renamed, no version", std::nullopt, with({"--usb", "usb-serial"}), holding_the_tty(), 0,
         "The modem's tty is now /dev/ttyUSB6\n", 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        write_package(package, c.version);
        TempDir scratch;
        const std::string status_file = scratch / "status";
        const UpdateRun run =
            run_update(package, c.sim_options, 90, {},
                       c.command.empty() ? flasher_with_status(status_file, UPDATE_ARGUMENTS) : c.command);
        if (c.command.empty()) {
            EXPECT_EQ(status_outcome(read_file(status_file)), c.outcome);
        }
        EXPECT_EQ(run.status, c.status) << run.describe();
        EXPECT_EQ(run.out, start_message + transmitted + restarted + c.out);
        // The update itself, byte for byte as without a version: the dialogue, the frames, EOT.
        EXPECT_TRUE(run.record.starts_with(dialogue(package))) << run.record.substr(0, 200);
        EXPECT_EQ(run.record.back(), '\x04');
        EXPECT_EQ(run.report.at("image_verified"), "1");
        EXPECT_EQ(run.report.at("restarted"), "1");
        const auto [ats, tail] = ats_then(run.record_after);
        EXPECT_GE(ats, c.min_ats) << run.record_after;
        // One a second at most, the first at once: a modem that answers later than that rightly
        // gets another. None without a version.
        EXPECT_LE(ats, c.version ? 1 + static_cast<int>(run.seconds) : 0) << run.record_after;
        EXPECT_EQ(tail, c.after_tail);
    }
}

// A modem that already shows the version gets ATI and nothing more: no update mode, no restart.
TEST(UpdaterVersion, ModemAlreadyRunningItIsLeftAlone)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    write_package(package, "1.0");
    TempDir scratch;
    const UpdateRun run =
        run_update(package, {}, 90, {}, flasher_with_status(scratch / "status", UPDATE_ARGUMENTS));
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.out, "The modem already runs firmware 1.0.\n");
    EXPECT_EQ(status_outcome(read_file(scratch / "status")), "already-current");
    EXPECT_EQ(run.record, ATI);
    EXPECT_EQ(run.record_after, "");
    EXPECT_EQ(run.report.at("restarted"), "0");

    // "1.0" is not shown by "1.01": the update goes on.
    Package other;
    write_package(other, "1.0");
    const UpdateRun updated = run_update(
        other, {"--on-ati", R"(\r\nSimCell SIM-4G 1.01\r\n\r\nOK\r\n)", "--on-ati-after", NEW_ATI});
    EXPECT_EQ(updated.status, 1) << updated.describe();
    EXPECT_EQ(updated.out, start_message + transmitted + restarted +
                               "The modem restarted with other firmware: SimCell SIM-4G 2.0\n");
}

// A modem that never answers after its restart, with the real 60 s limit (make check-slow).
TEST(UpdaterVersion, DISABLED_SilentAfterTheRestartIsNotConfirmed)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    write_package(package, "2.0");
    TempDir scratch;
    const UpdateRun run = run_update(package, {"--silent-after-restart"}, 150, {},
                                     flasher_with_status(scratch / "status", UPDATE_ARGUMENTS));
    EXPECT_EQ(run.status, 1) << run.describe();
    EXPECT_EQ(status_outcome(read_file(scratch / "status")), "not-confirmed");
    EXPECT_EQ(run.out, start_message + transmitted + restarted + NO_ANSWER);
    const auto [ats, tail] = ats_then(run.record_after);
    EXPECT_GE(ats, 50); // one a second for 60 s
    EXPECT_LE(ats, 61);
    EXPECT_EQ(tail, "");
    EXPECT_GE(run.seconds, 60.0);
}

} // namespace
} // namespace mf::testing
