// The updater started in surroundings a daemon, a supervisor or another process can create, through
// the real executable: closed standard descriptors, a message pipe that does not drain, a log
// reader that has gone away, a process with terminal control bytes in its name on the port.
#include "harness/line.h"
#include "harness/peer.h"
#include "harness/sim.h"
#include "harness/update.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

// The packages hold the image "image" and its MD5.
const std::string IMAGE_MD5 = md5_hex("image");
const std::string DIALOGUE = update_dialogue(IMAGE_MD5);

// Starts the updater with `args`: standard input on /dev/null, standard output and error on `out`
// (/dev/null when -1), then the descriptors in `closed` closed. SIGPIPE has its default action, as
// it has when a shell starts the tool. Only async-signal-safe calls after fork (the test has threads).
pid_t launch(const std::vector<std::string> &args, int out = -1, const std::set<int> &closed = {})
{
    const std::vector<std::string> argv = flasher_command(args);
    std::vector<char *> pointers;
    for (const auto &arg : argv) {
        pointers.push_back(const_cast<char *>(arg.c_str()));
    }
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
        ::dup2(out >= 0 ? out : null, STDERR_FILENO);
        if (null > STDERR_FILENO) {
            ::close(null);
        }
        for (const int fd : closed) {
            ::close(fd);
        }
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

// The exit status of `pid`, or -1 when it did not end within `timeout_ms` (it is then killed).
int wait_status(pid_t pid, int timeout_ms = 30000)
{
    const int status = wait_exit(pid, std::chrono::milliseconds(timeout_ms));
    if (status < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return status;
}

// The target of /proc/<pid>/fd/<fd>, or "" when the descriptor is closed.
std::string descriptor_target(pid_t pid, int fd)
{
    std::error_code error;
    const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
    return error ? std::string() : target.string();
}

// Whether `pid` has `path` open on any descriptor.
bool has_open(pid_t pid, const std::string &path)
{
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == path) {
            return true;
        }
    }
    return false;
}

// With descriptors 0, 1 or 2 closed at start, the tty must never become one of them: messages,
// warnings and the progress line (drawn when standard error is a terminal) would go to the modem.
// They are opened on /dev/null. Whatever is closed, the modem receives exactly the dialogue and
// the cancel sequence.
TEST(UpdaterSurroundings, ClosedStandardDescriptorsNeverBecomeTheTty)
{
    const std::set<int> cases[] = {{0}, {1, 2}, {0, 1, 2}};
    for (const std::set<int> &closed : cases) {
        std::string name = "closed:";
        for (const int fd : closed) {
            name += " " + std::to_string(fd);
        }
        SCOPED_TRACE(name);
        TempDir dir;
        make_package(dir.path(), "image");
        PtyPair pty = PtyPair::open();
        std::atomic<pid_t> pid{-1};
        std::string standard[3];
        Peer modem(pty.master.get(), [&](Peer &peer) {
            // A NAK at the transfer's start: the sender gives up at once and the updater sends the
            // cancel sequence. The descriptors are looked at while the updater waits for ATI's answer.
            answer_until_cancelled(peer, "SimCell SIM-4G\r\nOK\r\n", IMAGE_MD5, NAK, [&] {
                for (int fd = 0; fd < 3; ++fd) {
                    standard[fd] = descriptor_target(pid, fd);
                }
            });
        });
        pid = launch({"-a", pty.slave_path, "1", dir / "firmware"}, -1, closed);
        const int status = wait_status(pid);
        EXPECT_EQ(modem.finish(300), DIALOGUE + xmodem_cancel_sequence());
        EXPECT_EQ(modem.error(), "");
        EXPECT_EQ(status, 1);
        for (int fd = 0; fd < 3; ++fd) {
            EXPECT_EQ(standard[fd], "/dev/null") << "descriptor " << fd;
        }
    }
}

// A message pipe that does not drain (a supervisor's log that is stalled) holds the failure
// message back. The tty is not released before that message is out (or its time, 3 s, is up):
// closing a tty whose output is stalled can take the port's closing time (30 s), and a
// supervisor's time limit could end the tool before its message appears. So while the message is
// held, the tty is still open and still in the mode the tool set; it is released and restored once
// the message is out.
TEST(UpdaterSurroundings, FailureMessageIsOutBeforeTheTtyIsReleased)
{
    TempDir dir;
    make_package(dir.path(), "image", {}, "NBX-5\n");
    PtyPair pty = PtyPair::open(/*raw=*/false); // cooked, as a fresh tty: the tool makes it raw
    termios cooked{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &cooked), 0);
    ASSERT_NE(cooked.c_lflag & ICANON, 0u);
    std::atomic<bool> answered{false};
    Peer modem(pty.master.get(), [&answered](Peer &peer) {
        peer.expect("ATI\r\n");
        peer.send("SimCell SIM-4G\r\nOK\r\n"); // no target matches: the run fails here
        answered = true;
    });

    // A full pipe: the tool's message waits until the test reads.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]), writer(ends[1]);
    ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
    ::fcntl(writer.get(), F_SETFL, O_NONBLOCK);
    std::string filler;
    for (;;) {
        const std::string chunk(512, '.');
        const ssize_t n = ::write(writer.get(), chunk.data(), chunk.size());
        if (n <= 0) {
            break;
        }
        filler.append(chunk, 0, static_cast<std::size_t>(n));
    }
    ::fcntl(writer.get(), F_SETFL, 0);

    const pid_t pid = launch({"-a", pty.slave_path, "1", dir / "firmware"}, writer.get());
    writer.reset();
    const auto start = Clock::now();
    while (!answered && ms_since(start) < 10000) {
        Peer::pause(5);
    }
    ASSERT_TRUE(answered) << "the tool never asked for the identification";
    Peer::pause(100); // the tool has the answer and waits for standard output
    // Held for a while: the tty stays open and raw all along.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(has_open(pid, pty.slave_path)) << "the tty was released before the message was out";
        termios now{};
        ASSERT_EQ(::tcgetattr(pty.slave.get(), &now), 0);
        EXPECT_EQ(now.c_lflag & ICANON, 0u) << "the tty's mode was restored before the message was out";
        Peer::pause(25);
    }

    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(reader.get(), chunk, sizeof chunk)) > 0;) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(wait_status(pid), 1);
    EXPECT_EQ(out, filler + "This modem does not match any of the specified targets\n");
    EXPECT_EQ(modem.finish(), "ATI\r\n");
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &after), 0);
    EXPECT_EQ(after.c_lflag, cooked.c_lflag);
}

// A process on the port may have named itself with terminal control bytes; the warning shows them
// escaped, so nothing it chose reaches the operator's terminal as a control sequence.
TEST(UpdaterSurroundings, ProcessNamesInThePortWarningAreEscaped)
{
    TempDir dir;
    make_package(dir.path(), "image", {}, "NBX-5\n");
    PtyPair pty = PtyPair::open();
    const struct {
        std::string name; // at most 15 bytes: the kernel keeps no more
        std::string shown;
    } cases[] = {
        {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
        {"\x1b[2J\x9b"
         "31m",
         "\\x1b[2J\\x9b31m"},
        {"back\\slash\x7f", "back\\\\slash\\x7f"},
        {"plain-name", "plain-name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        // Another process (not an ancestor of the tool) holds the port under that name.
        Holder holder(pty.slave_path, c.name);

        Peer modem(pty.master.get(), [](Peer &peer) {
            peer.expect("ATI\r\n");
            peer.send("SimCell SIM-4G\r\nOK\r\n");
        });
        const ProcessResult result = run_flasher({"-a", pty.slave_path, "1", dir / "firmware"});
        EXPECT_EQ(modem.finish(), "ATI\r\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "This modem does not match any of the specified targets\n");
        EXPECT_EQ(result.err,
                  "Warning: " + c.shown + " (pid " + std::to_string(holder.pid()) + ") also has " +
                      pty.slave_path +
                      " open; what it sends can disturb the update.\n"
                      "Warning: stop it, or tell it to leave the port alone, until the update is over.\n");
    }
}

} // namespace
} // namespace mf::testing

namespace mf::testing {
namespace {

// A log reader that has gone away (the tool's standard output is a pipe whose reader has exited)
// must not end the update: with the modem in update mode that would leave it there without the
// cancel sequence. Messages are dropped; the run ends as it would with a reader.
TEST(UpdaterSurroundings, LogReaderThatWentAwayDoesNotEndTheUpdate)
{
    SKIP_WITHOUT_SIMULATION();
    const struct {
        const char *name;
        std::vector<std::string> sim_options;
        int status;
        bool received; // the image reached the modem and was verified
        bool cancelled;
    } cases[] = {
        {"complete update", {}, 0, true, false},
        {"transfer refused", {"--start", "nak"}, 1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        package.write(pattern(20'000), "SimCell SIM-4G\n");
        // The reader of the tool's standard output ends at once; bash reports the tool's own status.
        const UpdateRun run = run_update(
            package, c.sim_options, 90, {},
            flasher_command({"/bin/bash", "-c", "\"$@\" | true; exit ${PIPESTATUS[0]}", "gone-reader"},
                            {"-a", "@TTY@", "1", "@FIRMWARE@"}));
        EXPECT_EQ(run.status, c.status) << run.describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.report.at("image_verified"), c.received ? "1" : "0") << run.describe();
        EXPECT_EQ(run.report.at("restarted"), c.received ? "1" : "0");
        EXPECT_EQ(run.report.at("cancel_seen"), c.cancelled ? "1" : "0");
        if (c.cancelled) {
            const std::string cancel = xmodem_cancel_sequence();
            ASSERT_GE(run.record.size(), cancel.size());
            EXPECT_EQ(run.record.substr(run.record.size() - cancel.size()), cancel);
        }
    }
}

} // namespace
} // namespace mf::testing
