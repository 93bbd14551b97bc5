// The port-user scan on pseudo-terminals of several devpts instances: each instance numbers its
// terminals from pts/0, so two different terminals can have the same device number.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "port_users.h"
#include "support/files.h"

namespace {

// Opens a new devpts instance's first terminal under `dir`; -1 when that cannot be done here.
int open_first_terminal(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    if (::mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
        return -1;
    }
    const int master = ::open((dir + "/ptmx").c_str(), O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return -1;
    }
    return ::open((dir + "/0").c_str(), O_RDWR | O_NOCTTY);
}

// A child that holds `path` open until it is killed.
pid_t hold_open(const std::string& path)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close_range(3, ~0U, 0); // nothing inherited: only `path` held
        if (::open(path.c_str(), O_RDWR | O_NOCTTY) < 0) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    return pid;
}

// Result of the scan in the child that owns the two instances, as its exit status.
enum Outcome { NOT_POSSIBLE_HERE = 10, OTHER_INSTANCE_LISTED, OWN_HOLDER_MISSED, CORRECT };

Outcome scan_two_instances(const std::string& root)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return NOT_POSSIBLE_HERE;
    }
    const int modem = open_first_terminal(root + "/a");
    const int other = open_first_terminal(root + "/b");
    if (modem < 0 || other < 0) {
        return NOT_POSSIBLE_HERE;
    }
    // The same device number, two terminals.
    const pid_t other_holder = hold_open(root + "/b/0");
    ::usleep(200'000);
    const bool other_listed = !mf::find_other_port_users(modem).empty();
    const pid_t modem_holder = hold_open(root + "/a/0");
    ::usleep(200'000);
    const auto users = mf::find_other_port_users(modem);
    const bool own_found = users.size() == 1 && users[0].pid == modem_holder;
    ::kill(other_holder, SIGKILL);
    ::kill(modem_holder, SIGKILL);
    ::waitpid(other_holder, nullptr, 0);
    ::waitpid(modem_holder, nullptr, 0);
    return other_listed ? OTHER_INSTANCE_LISTED : own_found ? CORRECT : OWN_HOLDER_MISSED;
}

} // namespace

TEST(PortUsers, TerminalOfAnotherDevptsInstanceIsNotTheModemsTty)
{
    mf::testing::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(scan_two_instances(dir.path()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == NOT_POSSIBLE_HERE) {
        GTEST_SKIP() << "needs root for a private mount namespace with devpts instances";
    }
    EXPECT_NE(WEXITSTATUS(status), OTHER_INSTANCE_LISTED) << "a holder of the other instance's pts/0 was listed";
    EXPECT_EQ(WEXITSTATUS(status), CORRECT) << "the holder of the modem's own terminal was not listed";
}
