// Other processes holding the modem's tty: found through /proc, named in a warning on standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "flasher.h"
#include "harness/scripted_update.h"

extern char** environ;

namespace mf::testing {
namespace {

namespace fs = std::filesystem;


std::vector<std::pair<pid_t, std::string>> as_pairs(std::vector<PortUser> users)
{
    std::vector<std::pair<pid_t, std::string>> pairs;
    for (const auto& user : users) {
        pairs.emplace_back(user.pid, user.command);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

TEST(FindOtherPortUsers, LooksThroughEveryProcessDescriptor)
{
    PtyPair pty = PtyPair::open();
    TempDir proc;
    const auto add = [&](const std::string& pid, const std::vector<std::string>& targets, const char* comm) {
        fs::create_directories(proc / pid + "/fd");
        for (std::size_t i = 0; i < targets.size(); ++i) {
            fs::create_symlink(targets[i], proc / pid + "/fd/" + std::to_string(i));
        }
        if (comm != nullptr) {
            write_file(proc / pid + "/comm", comm);
        }
    };
    add("612", {"/dev/null", "socket:[1234]", pty.slave_path}, "ModemManager\n");
    add("700", {"/dev/null", "/dev/zero"}, "bash\n");   // other devices only
    add("701", {pty.slave_path}, nullptr);               // ended before its name was read
    add("702", {}, "idle\n");                            // no descriptors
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

TEST(FindOtherPortUsers, FindsARealProcessHoldingThePty)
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
