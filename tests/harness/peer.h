// The modem's side of a pseudo-terminal played by a script, update packages, and the updater run
// as an executable.
#pragma once

#include "harness/child.h"
#include "harness/files.h"
#include "harness/paths.h"
#include "harness/pty.h"
#include "messages.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mf::testing {

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The message of the Fatal that `call` throws, or "(no failure)" when it returns.
template <class Call> std::string fatal_message(Call &&call)
{
    try {
        call();
    } catch (const Fatal &failure) {
        return failure.what();
    }
    return "(no failure)";
}

// What say() and Fatal::report() put out while it lives, kept here instead of going to standard
// output (set_message_sink): the messages of the part under test, in order. One at a time.
class SaidMessages {
  public:
    SaidMessages();
    SaidMessages(const SaidMessages &) = delete;
    SaidMessages &operator=(const SaidMessages &) = delete;
    ~SaidMessages();

    // Everything said so far.
    std::string text() const;

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

// A well-formed checksum, the MD5 of no image the tests use: for what reads checksum.txt or sends
// it, not for a package that is to pass the updater's check of the image.
constexpr const char *GOOD_CHECKSUM = "0123456789abcdef0123456789abcdef";

// Writes a complete update package into `dir`: `firmware`, `targets`, and as checksum.txt
// `checksum`, by default the firmware's MD5 and a line end.
void make_package(const std::string &dir, std::string_view firmware = "firmware image",
                  std::optional<std::string_view> checksum = {}, std::string_view targets = "SIM-4G\n");

// The modem's side of a pseudo-terminal, played by a script on a thread of its own. The script
// reads with expect()/read_bytes() and answers with send(); everything it reads is recorded. When
// the script has ended, the thread keeps reading (and recording) until finish(). Unlike a Line
// (read by the test itself, between calls of the code under test), a Peer reads while the code
// under test runs in the test's thread or in another process, keeps every byte for the record of
// the whole exchange, and ends its script on a time limit instead of returning what it has; its
// final read, in finish(), is a Line's drain().
class Peer {
  public:
    using Script = std::function<void(Peer &)>;

    Peer(int fd, Script script) : fd_(fd), thread_([this, script = std::move(script)] { body(script); }) {}
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() { stop(); }

    // Script steps. Each throws when the tool does not deliver in time.
    void expect(std::string_view needle, int timeout_ms = 5000);
    std::string read_bytes(std::size_t count, int timeout_ms = 5000);
    void send(std::string_view bytes) { write_or_throw(fd_, bytes); }
    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    int fd() const { return fd_; }

    // Ends the thread, reads what is still on its way (until `quiet_ms` pass without input) and
    // returns every byte the tool wrote. error() then tells whether the script went through.
    std::string finish(int quiet_ms = 100);
    const std::string &error() const { return error_; }

  private:
    void body(const Script &script);
    // Reads what arrives before `deadline`; false when nothing did.
    bool fill(Clock::time_point deadline);
    void stop();

    int fd_;
    std::string received_;
    std::size_t cursor_ = 0;
    std::string error_;
    std::atomic<bool> stopping_{false};
    std::thread thread_; // last: starts once everything above exists
};

// A modem's script up to the transfer: answers ATI with `identification` (once `at_ati`, when given,
// has run), the listing with a cache partition and the update command for `checksum` with
// ONGOING; then sends `start` ('C' to ask for CRC mode, or a NAK) until the sender's cancel line
// arrives, since one sent before the sender flushes its input is lost.
void answer_until_cancelled(Peer &modem, std::string_view identification, std::string_view checksum,
                            char start, const std::function<void()> &at_ati = {});

// Runs the executable `name` (see executable_command()) with `args` in `cwd` ("": the test's) to
// its end; argv[0] is the executable's path unless `argv0` is given.
ProcessResult run_executable(std::string_view name, const std::vector<std::string> &args,
                             const std::string &cwd = "", const std::string &argv0 = "");

// The tool's termination-signal handlers for one test: installed when made; when it ends, every
// termination signal has its default action again and a pending one is forgotten.
class InterruptHandlers {
  public:
    InterruptHandlers();
    InterruptHandlers(const InterruptHandlers &) = delete;
    InterruptHandlers &operator=(const InterruptHandlers &) = delete;
    ~InterruptHandlers();
};

// The updater's usage text, as it prints it when started as `name`.
std::string usage_text(const std::string &name);

// run_executable() for the updater.
ProcessResult run_flasher(const std::vector<std::string> &args, const std::string &cwd = "",
                          const std::string &argv0 = "");

// For the tests that start an executable with an argv[0] of their own.
#define SKIP_WITHOUT_ARGV0()                                                                                 \
    do {                                                                                                     \
        if (!::mf::testing::emulator_sets_argv0()) {                                                         \
            GTEST_SKIP() << "the emulator in MF_TEST_EMULATOR cannot give the executable its argv[0]";       \
        }                                                                                                    \
    } while (false)

} // namespace mf::testing
