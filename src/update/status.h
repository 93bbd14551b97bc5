// What a run tells the programs that drive it: its phases, the transfer's progress, the modem's
// identification, ModemManager's answer and, last, the result with an outcome that says what the
// modem runs for certain. One report per process (status()); written as JSON lines to the
// descriptor of --status-fd when one is given, only recorded otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mf {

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
    // The run's outcome so far; starts as unchanged.
    Outcome outcome() const { return outcome_; }
    void set_outcome(Outcome outcome) { outcome_ = outcome; }

    void phase(Phase phase);
    // Bytes of the image acknowledged so far, of `total`.
    void progress(std::uint64_t sent, std::uint64_t total);
    // The modem's answer to ATI, before the update (`after` false) or after its restart.
    void identification(bool after, std::string_view answer);
    void modem_manager(ModemManagerAnswer answer);

    // Starts over, with nothing recorded (tests, and run() at its start).
    void reset() { *this = StatusReport(); }

  private:
    Outcome outcome_ = Outcome::unchanged;
};

// The process's one report.
StatusReport &status();

} // namespace mf
