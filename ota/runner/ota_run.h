// modem-flasher-ota: the rules the OTA adapters (the Mender Update Module, the SWUpdate handler,
// the RAUC hook) share, in one program. It checks who else has the modem's port open, runs
// modem-flasher with its status channel, passes its lines on, stops it when the port is not the
// updater's alone or the client that started the update is gone, and tells the adapter, in plain
// key=value lines on standard output and in its exit status, what the modem runs afterwards.
// ota/README.md states the contract.
#pragma once

#include "port_users.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mf::ota {

// What the modem runs once the update is over, as far as is known for certain.
enum class Firmware {
    updated, // the new firmware: the modem accepted the image (and showed the package's version)
    old,     // the previous firmware: the update ended before the whole image reached the modem
    unknown, // either: the whole image went out and what followed was lost or did not match
    current, // the package's version already, before anything was sent: nothing was done
};
std::string_view name_of(Firmware firmware);
// The program's exit status for each: 0 updated, 1 old, 2 unknown, 3 current.
int exit_status_of(Firmware firmware);

// Other processes on the port: ModemManager's (root's processes of that name, which modem-flasher
// asks over the system bus to keep off the modem) and everything else.
struct PortHolders {
    std::vector<PortUser> modem_manager;
    std::vector<PortUser> others;
};
// `proc` is where the processes' entries are (their owner is looked at).
PortHolders classify_port_users(const std::vector<PortUser> &users, const char *proc = "/proc");

// modem-flasher's last status line.
struct Result {
    int exit_status = -1;
    std::string outcome;
};

// What the status channel has told so far.
class StatusLines {
  public:
    // Takes one line (without its "\n"): its event ("start", "progress", "modem-manager", ...),
    // or "" for a line that is no status line.
    std::string take(std::string_view line);

    bool started() const { return started_; }
    const std::optional<Result> &result() const { return result_; }
    // ModemManager's answer ("kept-off", "refused", "not-there"), once it came.
    const std::optional<std::string> &modem_manager() const { return modem_manager_; }
    // The transfer's progress in whole percent, once it began.
    std::optional<int> percent() const { return percent_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t total() const { return total_; }

  private:
    bool started_ = false;
    std::optional<Result> result_;
    std::optional<std::string> modem_manager_;
    std::optional<int> percent_;
    std::uint64_t sent_ = 0;
    std::uint64_t total_ = 0;
};

// What the modem runs after a run of modem-flasher that told `status`. An updater whose channel
// never opened sent nothing; one that opened it and gave no result may have sent everything.
Firmware judge(const StatusLines &status);

// The progress lines for a log: one at each further PROGRESS_LOG_STEP percent, at most one per
// PROGRESS_LOG_INTERVAL.
constexpr int PROGRESS_LOG_STEP = 10;
constexpr std::chrono::seconds PROGRESS_LOG_INTERVAL{30};

class ProgressLog {
  public:
    using Clock = std::chrono::steady_clock;
    // True when `percent`, reached at `now`, is to be logged.
    bool due(int percent, Clock::time_point now);

  private:
    int logged_ = 0;
    std::optional<Clock::time_point> last_;
};

struct Options {
    std::string flasher; // modem-flasher's path
    std::string device;  // the modem's tty
    std::string package; // the update package's directory
    pid_t client = 0;    // the OTA client: when it ends, the update is cancelled; 0: none
    // Where the run's verdict is kept for the adapter's later steps (a rollback), as key=value
    // lines: device=, firmware= (unknown from modem-flasher's start until its end), outcome=,
    // version= (shown by the modem in this run) and confirmed_version= (the last version the modem
    // showed, as far as it still holds). "": none.
    std::string record;
    // A directory where the same record is kept for the modem, in record_file_name(device), for
    // an inventory: it outlives the run. "": none.
    std::string record_dir;
    const char *proc = "/proc";
};

// The modem's record file in a record directory: the device path with every byte but letters,
// digits, '.', '-' and '_' made '_', and ".record".
std::string record_file_name(std::string_view device);

// The whole run: its key=value lines go to `out`; returns the exit status.
int run(const Options &options, int out);

// modem-flasher-ota's command line; returns the exit status.
int main(int argc, char **argv);

} // namespace mf::ota
