// End-to-end harness: the real modem-flasher against the real modem-sim, through
// tools/modem-sim/simulate.sh (a private mount namespace with a tmpfs over /sys and one over /run), and
// modem-sim on its own, driven over its pseudo-terminal.
#pragma once

#include "fd.h"
#include "harness/child.h"
#include "harness/files.h"
#include "harness/paths.h"
#include "harness/update.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mf::testing {

using Clock = std::chrono::steady_clock;

// key=value lines.
std::map<std::string, std::string> parse_report(const std::string &text);

// Why the end-to-end tests cannot run here, or "" when they can: the executables must be built and
// a private mount namespace with a tmpfs over /sys must be available.
const std::string &sim_unavailable_reason();

#define SKIP_WITHOUT_SIMULATION()                                                                            \
    do {                                                                                                     \
        if (!::mf::testing::sim_unavailable_reason().empty()) {                                              \
            GTEST_SKIP() << ::mf::testing::sim_unavailable_reason();                                         \
        }                                                                                                    \
    } while (false)

// An update package: firmware, checksum.txt, targets.
struct Package {
    TempDir dir;
    std::string image;
    std::string checksum; // as written to checksum.txt, trimmed

    std::string firmware() const { return dir / "firmware"; }

    // Writes `image` and `targets` into the package (make_package()), with the image's MD5 as its
    // checksum unless `checksum_override` is given.
    void write(const std::string &image, std::string_view targets, std::string_view checksum_override = "");
};

// The MD5 of the file at `path` as md5sum prints it (computed by md5sum itself, independently of modem-sim).
std::string md5sum_of(const std::string &path);

// The targets that take the simulated modem, and the AT dialogue of an update with `package` as
// the modem sees it.
inline const std::string targets = "SimCell SIM-4G\n";
inline std::string dialogue(const Package &package)
{
    return update_dialogue(package.checksum);
}

// The transfer of `image` in what the modem received (`record`), from `at` on: every frame in order
// (1024-byte blocks, then 128-byte blocks, the last one padded), each once or again right after
// itself, then EOT, once or again. The sender sends a frame again when its answer did not come
// within the sender's wait for one (1 s): on a busy machine a transfer that goes well may. Where
// the transfer ends, its frames, how many of them went again, and its EOTs; nullopt when `record`
// holds anything else there.
struct TransferOnWire {
    std::size_t end = 0;
    std::size_t frames = 0;
    std::size_t repeats = 0;
    std::size_t eots = 0;
};
std::optional<TransferOnWire> transfer_on_wire(const std::string &record, std::size_t at,
                                               const std::string &image);

// simulate.sh --second's modem: its results in the run's second/ directory.
struct SecondModem {
    std::string record;       // every byte sent to it up to its restart
    std::string record_after; // every byte sent to it once restarted
    std::map<std::string, std::string> report;
    std::string sim_log;
    int sim_status = -1;
};

// One run of the updater against a fresh modem-sim (through simulate.sh).
struct UpdateRun {
    int status = -1;          // the updater's exit status
    std::string out;          // its standard output
    std::string err;          // its standard error
    std::string record;       // every byte it sent to the modem up to its restart
    std::string record_after; // every byte it sent to the restarted modem
    std::map<std::string, std::string> report;
    std::map<std::string, std::string> sysfs; // attribute path below /sys -> value, once it ended
    std::string sim_log;
    int sim_status = -1;
    double seconds = 0; // the updater's wall-clock time
    SecondModem second; // with simulate.sh --second (script_options)

    // Everything a failed assertion should show.
    std::string describe() const
    {
        std::ostringstream text;
        text << "updater status " << status << ", stdout:\n"
             << out << "stderr:\n"
             << err << "modem-sim (status " << sim_status << "):\n"
             << sim_log;
        if (!second.sim_log.empty()) {
            text << "second modem-sim (status " << second.sim_status << "):\n" << second.sim_log;
        }
        return text.str();
    }
};

// simulate.sh's command line up to and including the "--" that the command to run follows: results
// in `results`, modem-sim (through a launcher in `launchers`) started with `sim_options`, the
// command ended after `limit_s`, `script_options` for simulate.sh itself.
std::vector<std::string> simulate_command(const std::string &results, const std::string &launchers,
                                          int limit_s, const std::vector<std::string> &sim_options,
                                          const std::vector<std::string> &script_options);

// Runs `modem-flasher -a <tty> 1 <package>/firmware` against modem-sim started with `sim_options`.
// `limit_s` ends the updater if it runs longer. `script_options` go to simulate.sh (e.g. --uart, or
// --second with the second modem's options: its results then in UpdateRun::second);
// `command`, when given, replaces the updater's command line (@TTY@ and @FIRMWARE@ filled in).
// `during`, when given, is called once the run has started, with simulate.sh's result directory
// (where the command's standard output grows in "stdout"), and may watch it go.
UpdateRun run_update(const Package &package, const std::vector<std::string> &sim_options, int limit_s = 90,
                     const std::vector<std::string> &script_options = {},
                     const std::vector<std::string> &command = {},
                     const std::function<void(const std::string &results)> &during = {});

// A pipe that is full and stays so, as a stalled log reader leaves one: a FIFO in a directory of
// its own whose reading end the test holds open and does not read, filled (at one page, the least a
// pipe holds) until it takes nothing more. Whatever writes to it waits, or gets EAGAIN.
class FullPipe {
  public:
    FullPipe();
    FullPipe(const FullPipe &) = delete;
    FullPipe &operator=(const FullPipe &) = delete;

    // The FIFO, for a redirection (a shell's 2>PATH opens it at once: it has a reader).
    const std::string &path() const { return path_; }
    // How many bytes the test filled it with.
    std::size_t filled() const { return filled_; }

    // Reads it from now on: what it holds and what comes until every writer has closed it (or
    // `limit_ms` pass).
    std::string read_to_end(int limit_ms = 30'000);

  private:
    TempDir dir_;
    std::string path_;
    Fd reader_;
    std::size_t filled_ = 0;
};

// Holds a run of the updater (through run_update()) in its preparations, before the first AT
// command, until the test lets it go. The updater's scan for other users of its port reads
// /proc/<its parent>/stat to know its own ancestors; a wrapper in front of the updater, inside
// simulate.sh's mount namespace, mounts a FIFO of the test's over that file, so the read waits for
// the test. By then the tty is open and locked and ModemManager has been asked.
class PreparationHold {
  public:
    PreparationHold();
    PreparationHold(const PreparationHold &) = delete;
    PreparationHold &operator=(const PreparationHold &) = delete;

    // run_update()'s `command`: the wrapper, then the updater for the package (@TTY@, @FIRMWARE@).
    // `redirections` are shell redirections for the updater, e.g. "2>'/path'".
    std::vector<std::string> command(const std::string &redirections = "") const;

    // Waits up to `limit_ms` for the updater to wait in the hold: true when it does.
    bool reached(int limit_ms = 30'000);
    // The updater's pid, once it has started (0 before).
    pid_t pid() const;
    // Lets the updater go on: its read ends (end of file, or EINTR after a signal), and the scan
    // goes on without that ancestor.
    void release() { writer_.reset(); }

  private:
    TempDir dir_;
    std::string fifo_;
    Fd writer_;
};

// A run of the updater held in its preparations (PreparationHold): once it is held, `meanwhile`
// (when given) is called with simulate.sh's result directory, `signal` (0: none) is sent to the
// updater, and the hold is let go. The updater's standard output and error are redirected with
// `redirections` (see PreparationHold::command()) when given.
struct HeldUpdateRun : UpdateRun {
    bool held = false;     // the updater came to the hold
    long long ending = -1; // ms from the signal until the updater had ended (-1: not within `end_limit_ms`)
};
HeldUpdateRun run_held_update(const Package &package, int signal, const std::string &redirections = "",
                              const std::function<void(const std::string &results)> &meanwhile = {},
                              int end_limit_ms = 30'000);
// Checks how a held run ended: without a signal the whole update; with one, status 1, no message,
// nothing sent to the modem, within the end's wait for the messages (OUTPUT_FINISH_LIMIT) and 3 s.
void expect_held_run_ended(const HeldUpdateRun &run, int signal);

// modem-sim on its own: started with `options` plus --ready/--report in a temporary directory;
// the test talks to it over the pseudo-terminal.
class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> options);
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;
    ~SimProcess() { close_line(); } // then the simulator ends with its handle

    const std::string &tty() const { return tty_; }
    int fd() const { return line_.get(); }
    const TempDir &dir() const { return dir_; }
    pid_t pid() const { return process_->pid(); }
    std::map<std::string, std::string> report() const { return parse_report(read_file(dir_ / "report")); }
    std::string log() const { return read_file(dir_ / "log"); }

    void send(std::string_view bytes) const;

    // Collects what arrives until `silence_ms` pass without a byte (or `limit_ms` in all): a Line's
    // drain() on the simulator's tty.
    std::string receive(int silence_ms, int limit_ms = 10'000) const;

    // Reads until what arrived ends with one of `endings` (or `limit_ms` passed); what arrived. An
    // answer compared whole: a slow simulator makes it late, not short.
    std::string receive_through(std::initializer_list<std::string_view> endings, int limit_ms = 10'000) const;

    // Reads until `needle` arrived; what arrived, with the time each read came (ms since the call).
    std::vector<std::pair<long long, std::string>> receive_timed(std::string_view needle,
                                                                 int limit_ms = 10'000) const;

    void close_line() { line_.reset(); }

    // Waits for modem-sim to end; its exit status (-1 when it did not end within `limit`).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return process_->wait(static_cast<int>(limit.count()));
    }

  private:
    TempDir dir_;
    std::optional<Child> process_;
    std::string tty_;
    Fd line_;
};

} // namespace mf::testing
