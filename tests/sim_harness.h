// End-to-end harness: the real modem-flasher against the real modem-sim, through
// tools/modem-sim/simulate.sh (a private mount namespace with a tmpfs over /sys and /run/lock), and
// modem-sim on its own, driven over its pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file.h"
#include "support/child.h"
#include "support/files.h"
#include "xmodem.h"

namespace mf::e2e {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Clock = std::chrono::steady_clock;

inline std::string build_path(std::string_view name) { return std::string(MF_BUILD_DIR) + "/" + std::string(name); }
inline std::string source_path(std::string_view name)
{
    return std::string(MF_SOURCE_DIR) + "/" + std::string(name);
}

// The bytes the updater sends, as the modem sees them.
inline const std::string ATI = "ATI\r\n";
inline const std::string LISTING = "AT+ULSTFILE=1,\"RAMDUMP\"\r\n";
inline std::string update_command(std::string_view checksum) { return "AT+UFWUPD=" + std::string(checksum) + "\r\n"; }
// key=value lines.
inline std::map<std::string, std::string> parse_report(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

// Starts `argv` (argv[0] the executable) with standard input on /dev/null and standard output and
// error in `output` ("" = /dev/null).
inline testing::Child start(const std::vector<std::string>& argv, const std::string& output = "")
{
    testing::Streams streams;
    streams.output = output;
    return testing::Child(argv.at(0), argv, streams);
}

// Runs `argv` to its end: its exit status, 128 + signal when killed, or -1 after `limit` (then killed).
inline int run_command(const std::vector<std::string>& argv, const std::string& output = "",
                       std::chrono::milliseconds limit = std::chrono::minutes(5))
{
    return start(argv, output).wait(static_cast<int>(limit.count()));
}

// Why the end-to-end tests cannot run here, or "" when they can: the executables must be built and
// a private mount namespace with a tmpfs over /sys must be available.
inline const std::string& sim_unavailable_reason()
{
    static const std::string reason = [] {
        for (const char* name : {"modem-sim", "modem-flasher"}) {
            if (::access(build_path(name).c_str(), X_OK) != 0) {
                return std::string(name) + " is not built in " + MF_BUILD_DIR + " (configure with -DMF_SIM=ON)";
            }
        }
        std::vector<std::string> probe{"/usr/bin/unshare", "--mount", "--propagation", "private"};
        if (::geteuid() != 0) {
            probe.insert(probe.begin() + 1, {"--user", "--map-root-user"});
        }
        probe.insert(probe.end(), {"/bin/sh", "-c", "mount -t tmpfs none /sys"});
        if (::access(probe[0].c_str(), X_OK) != 0 || run_command(probe) != 0) {
            return std::string("no private mount namespace with a tmpfs over /sys here "
                               "(needs root or unprivileged user namespaces)");
        }
        return std::string();
    }();
    return reason;
}

#define SKIP_WITHOUT_SIMULATION()                                                                                    \
    do {                                                                                                             \
        if (!::mf::e2e::sim_unavailable_reason().empty()) {                                                        \
            GTEST_SKIP() << ::mf::e2e::sim_unavailable_reason();                                                   \
        }                                                                                                            \
    } while (false)

// An update package: firmware, checksum.txt, targets.
struct Package {
    TempDir dir;
    std::string image;
    std::string checksum; // as written to checksum.txt, trimmed

    std::string firmware() const { return dir / "firmware"; }
};

// The MD5 of `data` as md5sum prints it (computed by md5sum itself, independently of modem-sim).
inline std::string md5sum_of(const std::string& path)
{
    TempDir scratch;
    const std::string out = scratch / "md5";
    run_command({"/bin/sh", "-c", "md5sum < '" + path + "' | cut -c1-32"}, out);
    std::string sum = read_file(out);
    while (!sum.empty() && (sum.back() == '\n' || sum.back() == ' ')) {
        sum.pop_back();
    }
    return sum;
}

// Bytes that look random but repeat from run to run.
inline std::string pseudo_random_image(std::size_t size, unsigned seed = 1)
{
    std::string image(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char& c : image) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 23);
    }
    return image;
}

inline void make_package(Package& package, const std::string& image, std::string_view targets,
                         std::string_view checksum_override = "")
{
    package.image = image;
    write_file(package.firmware(), image);
    package.checksum = checksum_override.empty() ? md5sum_of(package.firmware()) : std::string(checksum_override);
    write_file(package.dir / "checksum.txt", package.checksum + "\n");
    write_file(package.dir / "targets", targets);
}

// What the updater prints of a transfer and a restart that go well, the targets that take the
// simulated modem, and the AT dialogue of an update with `package` as the modem sees it.
inline const std::string start_message = "Start transmission of firmware file. This will take some time.\n";
inline const std::string transmitted = "Firmware transmission successfull.\n";
inline const std::string restarted = "Wait for wwan modem to power off\n"
                                     "Device powered off. Wait for it to power back on again.\n"
                                     "Modem was successfully restarted\n";
inline const std::string targets = "SimCell SIM-4G\n";
inline std::string dialogue(const Package& package) { return ATI + LISTING + update_command(package.checksum); }

// One run of the updater against a fresh modem-sim (through simulate.sh).
struct UpdateRun {
    int status = -1;                 // the updater's exit status
    std::string out;                 // its standard output
    std::string err;                 // its standard error
    std::string record;              // every byte it sent to the modem
    std::map<std::string, std::string> report;
    std::map<std::string, std::string> sysfs; // attribute path below /sys -> value, once it ended
    std::string sim_log;
    int sim_status = -1;
    double seconds = 0;              // the updater's wall-clock time

    // Everything a failed assertion should show.
    std::string describe() const
    {
        std::ostringstream text;
        text << "updater status " << status << ", stdout:\n"
             << out << "stderr:\n"
             << err << "modem-sim (status " << sim_status << "):\n"
             << sim_log;
        return text.str();
    }
};

// Runs `modem-flasher -a <tty> 1 <package>/firmware` against modem-sim started with `sim_options`.
// `limit_s` ends the updater if it runs longer. `script_options` go to simulate.sh (e.g. --uart);
// `command`, when given, replaces the updater's command line (@TTY@ and @FIRMWARE@ filled in).
// `during`, when given, is called once the run has started, with simulate.sh's result directory
// (where the command's standard output grows in "stdout"), and may watch it go.
inline UpdateRun run_update(const Package& package, const std::vector<std::string>& sim_options,
                            int limit_s = 90, const std::vector<std::string>& script_options = {},
                            const std::vector<std::string>& command = {},
                            const std::function<void(const std::string& results)>& during = {})
{
    TempDir results;
    std::vector<std::string> argv{"/bin/bash", source_path("tools/modem-sim/simulate.sh"),
                                  "--dir", results.path(), "--sim", build_path("modem-sim"),
                                  "--limit", std::to_string(limit_s)};
    argv.insert(argv.end(), script_options.begin(), script_options.end());
    argv.insert(argv.end(), {"--timeout", std::to_string(limit_s + 60)});
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    argv.push_back("--");
    if (command.empty()) {
        argv.insert(argv.end(), {build_path("modem-flasher"), "-a", "@TTY@", "1", package.firmware()});
    } else {
        for (std::string word : command) {
            if (const auto at = word.find("@FIRMWARE@"); at != std::string::npos) {
                word.replace(at, 10, package.firmware());
            }
            argv.push_back(word);
        }
    }
    UpdateRun run;
    // simulate.sh ends the updater after limit_s; the script itself gets the time to report.
    const auto script_limit = std::chrono::seconds(std::max(300, limit_s + 120));
    testing::Child script = start(argv, results / "script.log");
    if (during) {
        during(results.path());
    }
    const int script_status = script.wait(static_cast<int>(std::chrono::milliseconds(script_limit).count()));
    run.status = script_status == 125 ? -125 : std::stoi("0" + read_file(results / "status"));
    run.out = read_file(results / "stdout");
    run.err = read_file(results / "stderr") + read_file(results / "script.log");
    run.record = read_file(results / "record");
    run.report = parse_report(read_file(results / "report"));
    run.sysfs = parse_report(read_file(results / "sysfs"));
    run.sim_log = read_file(results / "sim.log");
    const std::string sim_status = read_file(results / "sim.status");
    run.sim_status = sim_status.empty() ? -1 : std::stoi(sim_status);
    const std::string time = read_file(results / "time");
    if (const auto at = time.find("wall="); at != std::string::npos) {
        run.seconds = std::stod(time.substr(at + 5));
    }
    return run;
}

// modem-sim on its own: started with `options` plus --ready/--report in a temporary directory;
// the test talks to it over the pseudo-terminal.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> options)
    {
        std::vector<std::string> argv{build_path("modem-sim"), "--ready", dir_ / "ready", "--report",
                                      dir_ / "report", "--timeout", "120"};
        argv.insert(argv.end(), options.begin(), options.end());
        // Owned from here on: a start that fails below ends the simulator with the half-made object.
        process_.emplace(start(argv, dir_ / "log"));
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (read_file(dir_ / "ready").empty()) {
            if (Clock::now() >= deadline || !process_->running()) {
                throw std::runtime_error("modem-sim did not start: " + read_file(dir_ / "log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        tty_ = read_file(dir_ / "ready");
        tty_.pop_back(); // the line end
        line_.reset(::open(tty_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!line_) {
            throw std::runtime_error("cannot open " + tty_);
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { close_line(); } // then the simulator ends with its handle

    const std::string& tty() const { return tty_; }
    int fd() const { return line_.get(); }
    const TempDir& dir() const { return dir_; }
    pid_t pid() const { return process_->pid(); }
    std::map<std::string, std::string> report() const { return parse_report(read_file(dir_ / "report")); }
    std::string log() const { return read_file(dir_ / "log"); }

    void send(std::string_view bytes) const
    {
        if (!mf::write_all(line_.get(), bytes)) {
            throw std::runtime_error("write to modem-sim failed");
        }
    }

    // Collects what arrives until `silence_ms` pass without a byte (or `limit_ms` in all).
    std::string receive(int silence_ms, int limit_ms = 10'000) const
    {
        std::string received;
        const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        while (Clock::now() < deadline) {
            pollfd entry{line_.get(), POLLIN, 0};
            if (::poll(&entry, 1, silence_ms) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(line_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

    // Reads until `needle` arrived; what arrived, with the time each read came (ms since the call).
    std::vector<std::pair<long long, std::string>> receive_timed(std::string_view needle, int limit_ms = 10'000) const
    {
        std::vector<std::pair<long long, std::string>> pieces;
        std::string all;
        const auto start = Clock::now();
        while (all.find(needle) == std::string::npos) {
            pollfd entry{line_.get(), POLLIN, 0};
            const auto left = limit_ms - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(line_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pieces.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
                                std::string(buffer, static_cast<std::size_t>(n)));
            all += pieces.back().second;
        }
        return pieces;
    }

    void close_line()
    {
        line_.reset();
    }

    // Waits for modem-sim to end; its exit status (-1 when it did not end within `limit`).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return process_->wait(static_cast<int>(limit.count()));
    }

private:
    TempDir dir_;
    std::optional<testing::Child> process_;
    std::string tty_;
    Fd line_;
};

} // namespace mf::e2e
