// What a run tells the programs that drive it: its phases, the transfer's progress, the modem's
// identification, ModemManager's answer and, last, the result with an outcome that says what the
// modem runs for certain. One report per process (status()); written as JSON lines to the
// descriptor of --status-fd when one is given, only recorded otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mf {

// The version of the status lines' format, in the first line ("format"). It grows when a line
// or a field changes its meaning or goes away; new fields and new lines keep it.
constexpr int STATUS_FORMAT = 1;
// The least time between two progress lines (ms); the first (0 bytes) and the last always go out.
constexpr int STATUS_PROGRESS_INTERVAL = 1000;

// The phases of an update, in the order they begin.
enum class Phase { package, identify, check, update_mode, transfer, verdict, restart, confirm };

// What the modem runs once the run is over, as far as the run knows for certain.
enum class Outcome {
    unchanged,       // the run ended before the end of the image (EOT) went out: old firmware
    refused,         // the modem answered ERROR to the image: old firmware
    unknown,         // the whole image went out and the verdict or the restart was lost
    accepted,        // the modem answered OK; no version to confirm (or its confirmation cut short)
    confirmed,       // after its restart the modem shows the package's version
    already_current, // the modem showed the package's version before: nothing was sent
    not_confirmed,   // after its restart the modem shows other firmware, or does not answer
};

// ModemManager's answer to the request to keep off the modem.
enum class ModemManagerAnswer { kept_off, refused, not_there };

// The names programs read (the status channel's interface).
std::string_view name_of(Phase phase);
std::string_view name_of(Outcome outcome);
std::string_view name_of(ModemManagerAnswer answer);

class StatusReport {
  public:
    // Where the lines go, one JSON object and its "\n" at a time; none: only recorded.
    using Sink = std::function<void(std::string_view line)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Starts writing to `sink`: the first line names the format and the program's version.
    void open(Sink sink, std::string_view program_version, Clock clock = std::chrono::steady_clock::now);
    bool is_open() const { return static_cast<bool>(sink_); }

    // The run's outcome so far; starts as unchanged.
    Outcome outcome() const { return outcome_; }
    void set_outcome(Outcome outcome) { outcome_ = outcome; }

    void phase(Phase phase);
    // Bytes of the image acknowledged so far, of `total`: the first report and the one that
    // reaches the total always go out, the others at most once a STATUS_PROGRESS_INTERVAL.
    void progress(std::uint64_t sent, std::uint64_t total);
    // The modem's answer to ATI, before the update (`after` false) or after its restart; shown as
    // the messages show modem text.
    void identification(bool after, std::string_view answer);
    void modem_manager(ModemManagerAnswer answer);

    // The last line: the exit status, the last message printed on standard output and the
    // outcome. Nothing is written after it.
    void finish(int exit_status, std::string_view last_message);

    // Starts over, with nothing recorded and no channel (tests, and run() at its start).
    void reset() { *this = StatusReport(); }

  private:
    template <typename Json> void write(const Json &line);

    Sink sink_;
    Clock clock_;
    Outcome outcome_ = Outcome::unchanged;
    bool finished_ = false;
    bool progress_started_ = false;
    std::uint64_t last_sent_ = 0;
    std::chrono::steady_clock::time_point last_progress_{};
};

// The process's one report.
StatusReport &status();

} // namespace mf
