// Helpers for the update tool's tests: temporary directories and files, a scripted modem on the
// master side of a pseudo-terminal, and running the real executable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/pty.h"
#include "support/child.h"
#include "support/files.h"
#include "messages.h"
#include "xmodem.h"

namespace mf::testing {

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The message of the Fatal that `call` throws, or "(no failure)" when it returns.
template <class Call>
std::string fatal_message(Call&& call)
{
    try {
        call();
    } catch (const Fatal& failure) {
        return failure.what();
    }
    return "(no failure)";
}

constexpr const char* GOOD_CHECKSUM = "0123456789abcdef0123456789abcdef";

// Writes a complete update package into `dir`.
inline void make_package(const std::string& dir, std::string_view firmware = "firmware image",
                         std::string_view checksum = "0123456789abcdef0123456789abcdef\n",
                         std::string_view targets = "LARA-R6\n")
{
    std::filesystem::create_directories(dir);
    write_file(dir + "/checksum.txt", checksum);
    write_file(dir + "/targets", targets);
    write_file(dir + "/firmware", firmware);
}

// The modem's side of a pseudo-terminal, played by a script on a thread of its own. The script
// reads with expect()/read_bytes() and answers with send(); everything it reads is recorded. When
// the script has ended, the thread keeps reading (and recording) until finish().
class Peer {
public:
    using Script = std::function<void(Peer&)>;

    Peer(int fd, Script script) : fd_(fd), thread_([this, script = std::move(script)] { body(script); }) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { stop(); }

    // Script steps. Each throws when the tool does not deliver in time.
    void expect(std::string_view needle, int timeout_ms = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto at = received_.find(needle, cursor_);
            if (at != std::string::npos) {
                cursor_ = at + needle.size();
                return;
            }
            if (!fill(deadline)) {
                throw std::runtime_error("peer: no \"" + std::string(needle) + "\" in \"" +
                                         received_.substr(cursor_) + "\"");
            }
        }
    }
    std::string read_bytes(std::size_t count, int timeout_ms = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (received_.size() - cursor_ < count) {
            if (!fill(deadline)) {
                throw std::runtime_error("peer: fewer than " + std::to_string(count) + " bytes");
            }
        }
        std::string bytes = received_.substr(cursor_, count);
        cursor_ += count;
        return bytes;
    }
    void send(std::string_view bytes) { write_or_throw(fd_, bytes.data(), bytes.size()); }
    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    int fd() const { return fd_; }

    // Ends the thread, reads what is still on its way (until `quiet_ms` pass without input) and
    // returns every byte the tool wrote. error() then tells whether the script went through.
    std::string finish(int quiet_ms = 100)
    {
        stop();
        pollfd entry{fd_, POLLIN, 0};
        while (::poll(&entry, 1, quiet_ms) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        return received_;
    }
    const std::string& error() const { return error_; }

private:
    void body(const Script& script)
    {
        try {
            script(*this);
        } catch (const std::exception& failure) {
            error_ = failure.what();
        }
        while (!stopping_) {
            fill(Clock::now() + std::chrono::milliseconds(10));
        }
    }

    // Reads what arrives before `deadline`; false when nothing did.
    bool fill(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            std::this_thread::sleep_until(deadline); // hung up: nothing more will come
            return false;
        }
        received_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    int fd_;
    std::string received_;
    std::size_t cursor_ = 0;
    std::string error_;
    std::atomic<bool> stopping_{false};
    std::thread thread_; // last: starts once everything above exists
};

// The updater executable of this build.
inline std::string flasher_binary() { return MF_BUILD_DIR "/modem-flasher"; }

// Runs the updater with `args` (argv[0] is the executable's path unless `argv0` is given).
inline ProcessResult run_flasher(const std::vector<std::string>& args, const std::string& cwd = "",
                                 const std::string& argv0 = "")
{
    std::vector<std::string> argv{argv0.empty() ? flasher_binary() : argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(flasher_binary(), argv, cwd);
    return child.finish();
}

} // namespace mf::testing
