// modem-port-users: the port-user scan as a command for scripts (the Mender module refuses to
// update while it names anyone).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.h"
#include "sim_harness.h"

namespace mf::e2e {
namespace {

// Runs the built tool as a real process and checks its exit status, standard output and standard
// error together. The test goes from a pty that no unrelated process has open (0), through one
// that a Holder keeps open (1, with the process named on standard output), to bad arguments (2,
// with only a message on standard error). One pty pair stays open throughout, since its slave path
// serves all three stages.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

ToolRun run_tool(const std::vector<std::string>& arguments)
{
    TempDir scratch;
    // `exec` replaces the shell, so the status is the tool's own. Arguments are only wrapped in
    // single quotes, so they must not contain one.
    std::string command = "exec '" + build_path("modem-port-users") + "'";
    for (const std::string& argument : arguments) {
        command += " '" + argument + "'";
    }
    command += " 2>'" + scratch / "err" + "'";
    const int status = run_command({"/bin/sh", "-c", command}, scratch / "out");
    return {status, read_file(scratch / "out"), read_file(scratch / "err")};
}

// A `sleep` holding `path` open (not an ancestor of the tool, so it counts); killed at the end.
class Holder {
public:
    // `<>` opens the path read-write as descriptor 0, and `exec` keeps the shell's pid for
    // `sleep`.
    explicit Holder(const std::string& path)
        : sleep_(start({"/bin/sh", "-c", "exec sleep 60 <>'" + path + "'"}))
    {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        const std::string proc = "/proc/" + std::to_string(pid());
        while (Clock::now() < deadline) {
            std::error_code error;
            // The shell opens the path before it becomes `sleep`, so the link alone could match
            // while the process still has the shell's name, which the expected output would
            // contradict.
            if (std::filesystem::read_symlink(proc + "/fd/0", error) == path &&
                read_file(proc + "/comm") == "sleep\n") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        throw std::runtime_error("sleep did not open " + path);
    }
    pid_t pid() const { return sleep_.pid(); }

private:
    testing::Child sleep_;
};

TEST(ModemPortUsers, ExitStatusTellsWhetherAnotherProcessHasTheTty)
{
    if (::access(build_path("modem-port-users").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "modem-port-users is not built";
    }
    // Only this test (the tool's parent) holds the pty: nobody else.
    testing::PtyPair pty = testing::PtyPair::open();
    const ToolRun alone = run_tool({pty.slave_path});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.out, "");

    {
        Holder holder(pty.slave_path);
        const ToolRun held = run_tool({pty.slave_path});
        EXPECT_EQ(held.status, 1) << held.err;
        EXPECT_EQ(held.out,
                  "sleep (pid " + std::to_string(holder.pid()) + ") has " + pty.slave_path + " open\n");
    }

    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // The last path exists but is no device, unlike the missing one before it.
    const std::vector<Case> errors = {
        {{}, "Usage: modem-port-users DEVICE\n"},
        {{pty.slave_path, "extra"}, "Usage: modem-port-users DEVICE\n"},
        {{"/nonexistent/ttyX"}, "modem-port-users: /nonexistent/ttyX: No such file or directory\n"},
        {{"/proc/self/status"}, "modem-port-users: /proc/self/status is not a character device\n"},
    };
    for (const Case& c : errors) {
        SCOPED_TRACE(c.err);
        const ToolRun run = run_tool(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

} // namespace
} // namespace mf::e2e
