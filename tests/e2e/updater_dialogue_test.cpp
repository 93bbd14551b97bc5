// The identification and the listing pre-check, end to end: the real modem-flasher against the real
// modem-sim in a private mount namespace. Every case also checks what went over the wire, so that a
// failure in these phases is seen to send nothing more to the modem.
#include "harness/sim.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mf::testing {
namespace {

const std::string accepted_message = "Could not start firmware update on modem\n";
const std::string target_mismatch = "This modem does not match any of the specified targets\n";
const std::string check_failed = "Modem check failed, update not possible\n";

// An update against modem-sim started with `sim_options`, whose modem hangs up once the update
// command has come: answers the updater accepts get it that far, and no further.
UpdateRun run_to_the_update_command(const Package &package, std::vector<std::string> sim_options)
{
    sim_options.insert(sim_options.end(), {"--hangup", "update"});
    UpdateRun run = run_update(package, sim_options);
    EXPECT_EQ(run.status, 1) << run.describe();
    return run;
}

void expect_update_command_reached(const UpdateRun &run, const Package &package)
{
    EXPECT_EQ(run.out, accepted_message) << run.describe();
    EXPECT_EQ(run.record, dialogue(package));
}

// `head` padded with 'x' so that, followed by `tail`, it ends exactly at byte 1023: the most an
// answer collection takes (a 1024-byte buffer). Whatever comes after it stays in the tty's queue.
std::string fill_to_1023(const std::string &head, const std::string &tail)
{
    return head + std::string(1023 - head.size() - tail.size(), 'x') + tail;
}

struct TargetCase {
    const char *name;
    const char *targets;
    std::vector<std::string> sim_options;
    bool accepted;
};

// An accepted modem goes on to the listing and the update command; the simulated modem hangs up at
// the update command, so the run ends right there with its own message.
TEST(UpdaterDialogue, IdentificationTargetsDecideWhetherTheModemIsAccepted)
{
    SKIP_WITHOUT_SIMULATION();
    const std::vector<TargetCase> cases = {
        {"second line matches", "Other modem\nSimCell SIM-4G\n", {}, true},
        {"part of a word matches", "IM-4\n", {}, true},
        {"no line matches", "Other modem\nSimCell SIM-5G\n", {}, false},
        {"matching is case-sensitive", "simcell sim-4g\n", {}, false},
        {"empty targets", "", {}, false},
        {"blank LF lines are skipped", "\n\nOther\n\n", {}, false},
        {"CRLF target needs the line end after it", "SimCell SIM-4G\r\n", {}, false},
        {"CRLF target matching a whole line", "SimCell SIM-4G 1.0\r\n", {}, true},
        {"CRLF blank line is no target", "Other\r\n\r\n", {}, false},
        {"a line of one blank is no target", "Other\n \n", {}, false},
        {"a line of blanks and tabs is no target", "Other\n \t \n", {}, false},
        {"blank CRLF lines around a matching target", "\r\n \r\nSimCell SIM-4G 1.0\r\n\r\n", {}, true},
        {"echo of the command is part of the answer", "ATI\n", {"--echo"}, true},
        {"text after the read with OK is not compared",
         "Late\n",
         {"--on-ati", fill_to_1023("\r\nSimCell SIM-4G 1.0\r\n", "\r\nOK") + "\r\nLate\r\n"},
         false},
    };
    for (const TargetCase &c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        package.write(pattern(1000), c.targets);
        const UpdateRun run = run_to_the_update_command(package, c.sim_options);
        if (c.accepted) {
            expect_update_command_reached(run, package);
        } else {
            EXPECT_EQ(run.out, target_mismatch) << run.describe();
            EXPECT_EQ(run.record, ATI);
        }
    }
}

struct ListingCase {
    const char *name;
    std::vector<std::string> sim_options;
    bool accepted;
};

TEST(UpdaterDialogue, ListingAnswerDecidesWhetherTheUpdateMayStart)
{
    SKIP_WITHOUT_SIMULATION();
    const std::string ati_head = "\r\nSimCell SIM-4G 1.0\r\n";
    const std::vector<ListingCase> cases = {
        {"a file listed", {}, true},
        {"no blank after the colon", {"--on-listing", "\\r\\n+ULSTFILE:0\\r\\n\\r\\nOK\\r\\n"}, true},
        {"answer in pieces of 3 bytes", {"--split", "3:20"}, true},
        {"+ULSTFILE: 0", {"--on-listing", "\\r\\n+ULSTFILE: 0\\r\\n\\r\\nOK\\r\\n"}, false},
        {"+ULSTFILE: 0 beside another line",
         {"--on-listing", "\\r\\n+ULSTFILE: 1\\r\\n+ULSTFILE: 0\\r\\n\\r\\nOK\\r\\n"},
         false},
        {"+ULSTFILE: 0 followed by digits",
         {"--on-listing", "\\r\\n+ULSTFILE: 05\\r\\n\\r\\nOK\\r\\n"},
         false},
        {"no +ULSTFILE: line", {"--on-listing", "\\r\\nOK\\r\\n"}, false},
        // Four blanks after "OK\r\n" leave room for a line end left over from the identification.
        {"+ULSTFILE: 0 after the read that completed OK",
         {"--on-listing", fill_to_1023("\r\n+ULSTFILE: 1\r\n", "\r\nOK\r\n    ") + "+ULSTFILE: 0\r\n"},
         true},
        // Input left over from the identification becomes part of the listing answer: the
        // identification takes at most 1023 bytes, the rest waits in the tty's queue.
        {"left over from the identification",
         {"--on-ati", fill_to_1023(ati_head, "\r\nOK") + "\r\n\r\n+ULSTFILE: 0\r\n"},
         false},
        {"unsolicited line after the identification", {"--unsolicited", "\\r\\n+ULSTFILE: 0\\r\\n"}, false},
    };
    for (const ListingCase &c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        package.write(pattern(1000), "SimCell SIM-4G\n");
        const UpdateRun run = run_to_the_update_command(package, c.sim_options);
        if (c.accepted) {
            expect_update_command_reached(run, package);
        } else {
            EXPECT_EQ(run.out, check_failed) << run.describe();
            EXPECT_EQ(run.record, ATI + LISTING);
        }
    }
}

// The real 5000 ms: an ERROR never contains "OK\r\n", so the collection ends only at the silence.
TEST(UpdaterDialogue, ListingErrorAnswerFailsAfterTheSilence)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(1000), "SimCell SIM-4G\n");
    const UpdateRun run = run_update(package, {"--on-listing", "\\r\\nERROR\\r\\n"});
    EXPECT_EQ(run.status, 1) << run.describe();
    EXPECT_EQ(run.out, "Could not check modem\n");
    EXPECT_EQ(run.record, ATI + LISTING);
    EXPECT_GE(run.seconds, 4.9);
}

// The line going away during the dialogue: each phase ends with its own message at once.
TEST(UpdaterDialogue, IdentificationLineGoingAwayEndsThePhaseWithItsMessage)
{
    SKIP_WITHOUT_SIMULATION();
    struct Case {
        const char *when;
        std::string message;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"ati", "Could not get modem information\n", ATI},
        {"listing", "Could not check modem\n", ATI + LISTING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        Package package;
        package.write(pattern(1000), "SimCell SIM-4G\n");
        const UpdateRun run = run_update(package, {"--hangup", c.when});
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_EQ(run.out, c.message);
        EXPECT_EQ(run.record, c.record);
        EXPECT_EQ(run.report.at("end"), "hangup");
    }
}

} // namespace
} // namespace mf::testing
