// The status channel (--status-fd) and the long options, through the real executable.
#include "harness/peer.h"
#include "harness/sim.h"
#include "harness/status.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real flasher as a child process and checks what its long options print and what it
// writes to the status descriptor. The first two tests work without a simulated modem: one
// compares exit status and both output streams, the other opens descriptor 3 through a shell. The
// remaining tests drive an update against the simulator with the status sent to a file in a
// scratch directory. That file is read back after the run has ended, either as parsed JSON lines
// or reduced to its outcome.
const std::string LONG_OPTIONS = "\n"
                                 " --status-fd <n> write the run's status as JSON lines to descriptor n\n"
                                 " --help          Display this help message and the long options\n"
                                 " --version       Display the program's version\n";

// Both streams are compared exactly, so the table also fixes where an error goes: a bad or closed
// descriptor is reported on standard output ahead of the usage text, while a missing argument or
// unknown option is reported on standard error with the usage still on standard output. "--help"
// followed by "-x" succeeds, so the options after it are not judged.
TEST(UpdaterStatus, LongOptions)
{
    const std::string name = executable_path("modem-flasher");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, usage_text(name) + LONG_OPTIONS, ""},
        {{"--help", "-x"}, 0, usage_text(name) + LONG_OPTIONS, ""},
        {{"-h", "--help"}, 0, usage_text(name), ""}, // -h stays as it was
        {{"--status-fd", "9", "-a", "/dev/ttyACM0", "id", "image"},
         1,
         "status descriptor 9 is not open\n" + usage_text(name),
         ""},
        {{"--status-fd=x1", "/dev/ttyACM0"}, 1, "invalid status descriptor: x1\n" + usage_text(name), ""},
        {{"--status-fd", "-1", "/dev/ttyACM0"}, 1, "invalid status descriptor: -1\n" + usage_text(name), ""},
        {{"id", "image", "--status-fd"},
         1,
         usage_text(name),
         name + ": option '--status-fd' requires an argument\n"},
        {{"--no-such-option"}, 1, usage_text(name), name + ": unrecognized option '--no-such-option'\n"},
    };
    for (const auto &c : cases) {
        const ProcessResult result = run_flasher(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.front();
        EXPECT_EQ(result.out, c.out) << c.args.front();
        EXPECT_EQ(result.err, c.err) << c.args.front();
    }
    const ProcessResult version = run_flasher({"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match must cover the whole output, so an extra line fails, while the digits stay open
    // and a new release needs no change here.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("modem-flasher [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

// "modem-flasher --status-fd 3 <device>" is the one-argument form: the image is the package beside
// the program.
TEST(UpdaterStatus, LongOptionsKeepTheOneArgumentForm)
{
    SKIP_WITHOUT_ARGV0();
    TempDir dir;
    make_package(dir.path());
    // The link puts the program's path beside the package without copying the executable.
    fs::create_symlink(executable_path("modem-flasher"), dir / "modem-flasher");
    const std::string status_file = dir / "status";
    const std::string program = dir / "modem-flasher";
    // Each spelling leaves the device as the only positional argument, even when the option comes
    // after it.
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"--status-fd", "3", "/nonexistent/ttyX"},
                                               {"--status-fd=3", "/nonexistent/ttyX"},
                                               {"/nonexistent/ttyX", "--status-fd", "3"}}) {
        // Descriptor 3 opened by a shell in front of the updater (and its emulator, if any).
        std::vector<std::string> command = executable_command(program, args, program);
        // One element more than the arguments means that the command starts with the program
        // itself, which is then named by its link. A longer command has an emulator in front, and
        // that must stay first.
        if (command.size() == args.size() + 1) {
            command.front() = program;
        }
        // The second "sh" becomes $0 and the status file $1; shift drops the file so that "$@" is
        // exactly the command. exec replaces the shell, so the exit status is the command's own,
        // and the redirection empties the file on every pass.
        std::vector<std::string> argv = {"sh", "-c", "file=$1; shift; exec \"$@\" 3>\"$file\"", "sh",
                                         status_file};
        argv.insert(argv.end(), command.begin(), command.end());
        Child child("/bin/sh", argv);
        const ProcessResult result = child.finish();
        EXPECT_EQ(result.status, 1) << args.front();
        EXPECT_EQ(result.out,
                  "Cannot open serial device /nonexistent/ttyX. Error: No such file or directory\n");
        EXPECT_EQ(status_outcome(read_file(status_file)), "unchanged");
    }
}

// A complete update tells its phases in order, its progress from 0 to the whole image, the modem's
// identification and, last, an accepted image.
TEST(UpdaterStatus, CompleteUpdate)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(std::string(300 * 1024 + 5, 'u'), targets);
    TempDir dir;
    const std::string status_file = dir / "status";
    const UpdateRun run =
        run_update(package, {}, 90, {}, flasher_with_status(status_file, {"-a", "@TTY@", "1", "@FIRMWARE@"}));
    ASSERT_EQ(run.status, 0) << run.describe();
    const auto lines = status_lines(read_file(status_file));
    // Checked before front() and back(), which are undefined on an empty vector; two lines also
    // make the first and last distinct.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front()["event"], "start");
    EXPECT_EQ(lines.front()["format"], 1);

    std::vector<std::string> phases;
    std::vector<std::uint64_t> sent;
    for (const auto &line : lines) {
        if (line["event"] == "phase") {
            phases.push_back(line["phase"]);
        } else if (line["event"] == "progress") {
            EXPECT_EQ(line["total"], package.image.size());
            sent.push_back(line["sent"]);
        } else if (line["event"] == "identification") {
            EXPECT_EQ(line["when"], "before");
            // JSON escaping is already undone here, so these backslashes are part of the answer's
            // text: a CR arrives as the four characters \x0d.
            EXPECT_EQ(line["answer"], "\\x0d\\x0aSimCell SIM-4G 1.0\\x0d\\x0a\\x0d\\x0aOK\\x0d\\x0a");
        }
    }
    // Comparing the whole list also catches a repeated or additional phase.
    EXPECT_EQ(phases, (std::vector<std::string>{"package", "identify", "check", "update-mode", "transfer",
                                                "verdict", "restart"}));
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), 0u);
    // The image is 307205 bytes, 300 blocks of 1024 and 5 bytes more. Progress counts image bytes,
    // so padding of the last block must not appear in the total.
    EXPECT_EQ(sent.back(), package.image.size());
    // Equal neighbours pass; only a count that goes backwards fails.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    // The whole object is compared, so an additional field fails too, whatever the order of the
    // keys.
    EXPECT_EQ(lines.back(), (nlohmann::json{{"event", "result"},
                                            {"exit_status", 0},
                                            {"outcome", "accepted"},
                                            {"message", "Modem was successfully restarted"}}));
}

// An identification full of quotes, control bytes and invalid UTF-8 still gives JSON lines.
TEST(UpdaterStatus, AnyModemTextGivesJsonLines)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write("image", "SimCell");
    TempDir dir;
    const std::string status_file = dir / "status";
    const UpdateRun run =
        run_update(package, {"--on-ati", R"(\r\nSimCell "X" \x01\x1b[2J\xff\xc3\x28\\\r\nOK\r\n)"}, 90, {},
                   flasher_with_status(status_file, {"-a", "@TTY@", "1", "@FIRMWARE@"}));
    ASSERT_EQ(run.status, 0) << run.describe();
    // Without this flag the test would pass when no identification was reported at all.
    bool seen = false;
    for (const auto &line : status_lines(read_file(status_file))) {
        if (line["event"] == "identification") {
            // The byte c3 opens a two-byte UTF-8 sequence, but 28 cannot continue it, so c3 is
            // shown escaped and 28 as a plain parenthesis. A backslash from the modem is doubled,
            // which keeps it distinct from an escape.
            EXPECT_EQ(line["answer"],
                      "\\x0d\\x0aSimCell \"X\" \\x01\\x1b[2J\\xff\\xc3(\\\\\\x0d\\x0aOK\\x0d\\x0a");
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

// What the modem runs, by where the run ended.
TEST(UpdaterStatus, OutcomeByWhereTheRunEnded)
{
    SKIP_WITHOUT_SIMULATION();
    // The exit status is 1 throughout, so only the outcome separates the cases: "unchanged" when
    // the run stops before any of the image is sent, "unknown" when the image has gone out but its
    // end or verdict is never confirmed.
    const struct {
        std::string what;
        std::vector<std::string> sim_options;
        std::string targets;
        int status;
        std::string outcome;
    } cases[] = {
        {"no target matches", {}, "LTX-2\n", 1, "unchanged"},
        {"the receiver cannot take CRC", {"--start", "nak"}, targets, 1, "unchanged"},
        {"EOT unanswered", {"--no-eot-ack"}, targets, 1, "unknown"},
        {"no verdict", {"--verdict", ""}, targets, 1, "unknown"},
    };
    for (const auto &c : cases) {
        Package package;
        package.write("image", c.targets);
        // A new directory for each case keeps an earlier case's status file from being read as
        // this one's.
        TempDir dir;
        const std::string status_file = dir / "status";
        const UpdateRun run =
            run_update(package, c.sim_options, 90, {},
                       flasher_with_status(status_file, {"-a", "@TTY@", "1", "@FIRMWARE@"}));
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.describe();
        EXPECT_EQ(status_outcome(read_file(status_file)), c.outcome) << c.what;
    }
}

} // namespace
} // namespace mf::testing
