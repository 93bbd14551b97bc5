// Other processes holding the modem's tty: found through /proc, named in a warning on standard error.
#include "harness/files.h"
#include "harness/scripted_update.h"
#include "port_users.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<pid_t, std::string>> as_pairs(std::vector<PortUser> users)
{
    std::vector<std::pair<pid_t, std::string>> pairs;
    for (const auto &user : users) {
        pairs.emplace_back(user.pid, user.command);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

TEST(PortUsers, LooksThroughEveryProcessDescriptor)
{
    PtyPair pty = PtyPair::open();
    TempDir proc;
    const auto add = [&](const std::string &pid, const std::vector<std::string> &targets, const char *comm) {
        fs::create_directories(proc / pid + "/fd");
        for (std::size_t i = 0; i < targets.size(); ++i) {
            fs::create_symlink(targets[i], proc / pid + "/fd/" + std::to_string(i));
        }
        if (comm != nullptr) {
            write_file(proc / pid + "/comm", comm);
        }
    };
    add("612", {"/dev/null", "socket:[1234]", pty.slave_path}, "ModemManager\n");
    add("700", {"/dev/null", "/dev/zero"}, "bash\n");                  // other devices only
    add("701", {pty.slave_path}, nullptr);                             // ended before its name was read
    add("702", {}, "idle\n");                                          // no descriptors
    add(std::to_string(::getpid()), {pty.slave_path}, "unit_tests\n"); // this process itself
    add(std::to_string(::getppid()), {pty.slave_path}, "parent\n");    // waits for this one
    add("self", {pty.slave_path}, "self\n");                           // not a process directory
    fs::create_directories(proc / "703");                              // descriptors not readable

    const std::vector<std::pair<pid_t, std::string>> expected = {{612, "ModemManager"}, {701, "?"}};
    EXPECT_EQ(as_pairs(find_other_port_users(pty.slave.get(), proc.path().c_str())), expected);
    // The same device through another descriptor (the master side is another device).
    EXPECT_EQ(as_pairs(find_other_port_users(pty.master.get(), proc.path().c_str())),
              (std::vector<std::pair<pid_t, std::string>>{}));

    // A descriptor that is no device finds nothing, however many links lead to the file.
    const std::string file = proc / "plain";
    write_file(file, "x");
    add("800", {file}, "cat\n");
    Fd plain(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(find_other_port_users(plain.get(), proc.path().c_str()).empty());
}

TEST(PortUsers, FindsARealProcessHoldingThePty)
{
    PtyPair pty = PtyPair::open();
    EXPECT_TRUE(find_other_port_users(pty.slave.get()).empty()); // only this process has it open
    Holder holder(pty.slave_path);
    const auto users = find_other_port_users(pty.slave.get());
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].pid, holder.pid());
    EXPECT_EQ(users[0].command, "sleep");
}

} // namespace
} // namespace mf::testing

namespace mf::testing {
namespace {

// Each devpts instance numbers its terminals from pts/0, so two different terminals can have the
// same device number.

// Opens a new devpts instance's first terminal under `dir`; -1 when that cannot be done here.
int open_first_terminal(const std::string &dir)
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
pid_t hold_open(const std::string &path)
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

Outcome scan_two_instances(const std::string &root)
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
    const bool other_listed = !find_other_port_users(modem).empty();
    const pid_t modem_holder = hold_open(root + "/a/0");
    ::usleep(200'000);
    const auto users = find_other_port_users(modem);
    const bool own_found = users.size() == 1 && users[0].pid == modem_holder;
    ::kill(other_holder, SIGKILL);
    ::kill(modem_holder, SIGKILL);
    ::waitpid(other_holder, nullptr, 0);
    ::waitpid(modem_holder, nullptr, 0);
    return other_listed ? OTHER_INSTANCE_LISTED : own_found ? CORRECT : OWN_HOLDER_MISSED;
}

TEST(PortUsers, TerminalOfAnotherDevptsInstanceIsNotTheModemsTty)
{
    TempDir dir;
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
    EXPECT_NE(WEXITSTATUS(status), OTHER_INSTANCE_LISTED)
        << "a holder of the other instance's pts/0 was listed";
    EXPECT_EQ(WEXITSTATUS(status), CORRECT) << "the holder of the modem's own terminal was not listed";
}

} // namespace
} // namespace mf::testing
