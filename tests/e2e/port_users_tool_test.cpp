// modem-port-users: the port-user scan as a command for scripts (the Mender module refuses to
// update while it names anyone).
#include "harness/pty.h"
#include "harness/sim.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mf::testing {
namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

ToolRun run_tool(const std::vector<std::string> &arguments)
{
    TempDir scratch;
    std::string command = "exec " + shell_command("modem-port-users");
    for (const std::string &argument : arguments) {
        command += " '" + argument + "'";
    }
    command += " 2>'" + scratch / "err" + "'";
    const int status = run_command({"/bin/sh", "-c", command}, scratch / "out");
    return {status, read_file(scratch / "out"), read_file(scratch / "err")};
}

TEST(PortUsersTool, ExitStatusTellsWhetherAnotherProcessHasTheTty)
{
    if (::access(executable_path("modem-port-users").c_str(), X_OK) != 0) {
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
    const std::vector<Case> errors = {
        {{}, "Usage: modem-port-users DEVICE\n"},
        {{pty.slave_path, "extra"}, "Usage: modem-port-users DEVICE\n"},
        {{"/nonexistent/ttyX"}, "modem-port-users: /nonexistent/ttyX: No such file or directory\n"},
        {{"/proc/self/status"}, "modem-port-users: /proc/self/status is not a character device\n"},
    };
    for (const Case &c : errors) {
        SCOPED_TRACE(c.err);
        const ToolRun run = run_tool(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

// Any process may name itself with terminal control bytes and line ends. The tool shows names as
// the update tool's port warning does: nothing of them reaches a terminal raw, and a script reading
// the lines (the Mender module's log) gets exactly one line per process.
TEST(PortUsersTool, ProcessNamesAreEscaped)
{
    if (::access(executable_path("modem-port-users").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "modem-port-users is not built";
    }
    testing::PtyPair pty = testing::PtyPair::open();
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"ok\nForged: line", "ok\\x0aForged: line"},
        {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
        {"a\rb\x1b[2J\x9b"
         "31m",
         "a\\x0db\\x1b[2J\\x9b31m"},
        {"back\\slash\x7f", "back\\\\slash\\x7f"},
        {"plain-name", "plain-name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        Holder holder(pty.slave_path, c.name);
        const ToolRun run = run_tool({pty.slave_path});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out,
                  c.shown + " (pid " + std::to_string(holder.pid()) + ") has " + pty.slave_path + " open\n");
        EXPECT_EQ(run.err, "");
    }
}

} // namespace
} // namespace mf::testing
