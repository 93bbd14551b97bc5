// The updater's warning about other programs on the modem's port.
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

// A `sleep` process with `path` open as its standard input; killed on destruction.
class Holder {
public:
    explicit Holder(const std::string& path)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, path.c_str(), O_RDWR | O_NOCTTY, 0);
        char arg0[] = "sleep";
        char arg1[] = "60";
        char* argv[] = {arg0, arg1, nullptr};
        const int failed = ::posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            throw std::runtime_error("cannot start sleep");
        }
        // The open happens in the child: wait until /proc shows it.
        const std::string fd0 = "/proc/" + std::to_string(pid_) + "/fd/0";
        const auto start = Clock::now();
        std::error_code error;
        while (fs::read_symlink(fd0, error) != fs::path(path) && ms_since(start) < 5000) {
            Peer::pause(5);
        }
        // ... and until it runs sleep rather than the forked test.
        while (read_file("/proc/" + std::to_string(pid_) + "/comm") != "sleep\n" && ms_since(start) < 5000) {
            Peer::pause(5);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(UpdaterPortWarning, WarnsOnStderrAboutAnotherProgramOnThePort)
{
    TempDir dir;
    make_package(dir.path());
    const std::string no_match = "This modem does not match any of the specified targets\n";
    for (const bool other_program : {true, false}) {
        SCOPED_TRACE(other_program ? "another program holds the port" : "only the test (the parent) holds it");
        PtyPair modem = PtyPair::open();
        std::unique_ptr<Holder> holder;
        if (other_program) {
            holder = std::make_unique<Holder>(modem.slave_path);
        }
        std::atomic<bool> asked{false};
        Peer peer(modem.master.get(), [&asked](Peer& p) {
            p.expect("ATI\r\n");
            asked = true;
            p.send("\r\nsome other modem\r\nOK\r\n"); // ends the run right after the warning
        });

        const ProcessResult result = run_flasher({"-a", modem.slave_path, "id", dir / "firmware"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, no_match); // standard output as without the warning
        if (other_program) {
            EXPECT_EQ(result.err, "Warning: sleep (pid " + std::to_string(holder->pid()) + ") also has " +
                                      modem.slave_path +
                                      " open; what it sends can disturb the update.\n"
                                      "Warning: stop it, or tell it to leave the port alone, until the "
                                      "update is over.\n");
        } else {
            EXPECT_EQ(result.err, "");
        }
        peer.finish();
        EXPECT_TRUE(asked.load()); // the run went on to ask the modem after the warning
        EXPECT_EQ(peer.error(), "");
    }
}

} // namespace
} // namespace mf::testing
