// scripts/deps.sh and the policy-rc.d it writes for the length of an install, run in a private
// mount namespace with a tmpfs over /usr/sbin: the host's /usr/sbin/policy-rc.d is never touched.
#include "harness/sim.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace mf::testing {
namespace {

const std::string MARKER = "# Written by modem-flasher's scripts/deps.sh for the length of an install.\n";

// The policy-rc.d deps.sh writes, as written by the process `pid`.
std::string own_policy(pid_t pid)
{
    return "#!/bin/sh\n" + MARKER + "# pid " + std::to_string(pid) + "\nexit 101\n";
}

// A process id that no process has now: a child that has ended and been reaped.
pid_t ended_process()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

struct DepsRun {
    int status;
    std::string output;
    std::string policy_after; // "absent" when there is none
};

// Runs `scripts/deps.sh bash` (installed, so nothing is installed) with `policy` as
// /usr/sbin/policy-rc.d ("" for none) in a private mount namespace.
DepsRun run_deps(const std::string &policy)
{
    TempDir dir;
    write_file(dir / "policy", policy);
    const std::string script = "set -e\n"
                               "mount -t tmpfs none /usr/sbin\n"
                               "if [ -s '" +
                               dir / "policy" +
                               "' ]; then\n"
                               "  cp '" +
                               dir / "policy" +
                               "' /usr/sbin/policy-rc.d\n"
                               "fi\n"
                               "status=0\n"
                               "bash '" +
                               source_path("scripts/deps.sh") + "' bash >'" + dir / "output" +
                               "' 2>&1 || status=$?\n"
                               "if [ -e /usr/sbin/policy-rc.d ]; then\n"
                               "  cp /usr/sbin/policy-rc.d '" +
                               dir / "after" +
                               "'\n"
                               "else\n"
                               "  echo absent >'" +
                               dir / "after" +
                               "'\n"
                               "fi\n"
                               "exit \"$status\"\n";
    const int status =
        run_command({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
    std::string after = read_file(dir / "after");
    if (after == "absent\n") {
        after = "absent";
    }
    return {status, read_file(dir / "output"), after};
}

// A policy-rc.d that deps.sh wrote in a run killed during the install (SIGKILL leaves no chance to
// remove it) would keep every later install on the machine from starting its services. The next
// run removes it; a policy-rc.d of anyone else, and one of a run still going on, stays.
TEST(DepsScript, RemovesOnlyItsOwnStalePolicy)
{
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    }
    // A run in another tree, still installing: its process runs deps.sh.
    testing::Child live_run = start({"/bin/bash", "-c", "exec -a scripts/deps.sh sleep 60"});
    // A process that runs anything else under the same id does not make a policy-rc.d live.
    testing::Child other = start({"/bin/sleep", "60"});
    const std::string docker =
        "#!/bin/sh\n\n# For most Docker users, \"apt-get install\" only happens during \"docker build\",\n"
        "# where starting services doesn't work.\n\nexit 101\n";
    const struct {
        const char *name;
        std::string policy;
        bool removed;
    } cases[] = {
        {"its own, its writer gone", own_policy(ended_process()), true},
        {"its own, the id now another program's", own_policy(other.pid()), true},
        {"its own, its writer still running", own_policy(live_run.pid()), false},
        {"another's (as in a Docker image)", docker, false},
        {"another's that quotes the marker further down", "#!/bin/sh\nexit 101\n" + MARKER, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const DepsRun run = run_deps(c.policy);
        EXPECT_EQ(run.status, 0) << run.output;
        if (c.removed) {
            EXPECT_EQ(run.policy_after, "absent");
            EXPECT_EQ(run.output,
                      "Removing /usr/sbin/policy-rc.d left behind by an earlier run of this script\n");
        } else {
            EXPECT_EQ(run.policy_after, c.policy);
            EXPECT_EQ(run.output, "");
        }
    }
    // No policy-rc.d: none is made when nothing is installed.
    const DepsRun none = run_deps("");
    EXPECT_EQ(none.status, 0) << none.output;
    EXPECT_EQ(none.policy_after, "absent");
    EXPECT_EQ(none.output, "");
}

} // namespace
} // namespace mf::testing
