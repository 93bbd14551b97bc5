// The simulated modem itself: the AT dialogue, the XMODEM receiver in update mode, the check of
// the received image, the verdict and the restart, then the restarted modem's session on the tty
// that came back. It runs in its own thread on the internal pseudo-terminal; the line relay stands
// between it and the host.
#pragma once

#include "events.h"
#include "line_relay.h"
#include "report.h"
#include "rng.h"
#include "sim_options.h"
#include "stop.h"
#include "sysfs_device.h"

#include <optional>
#include <string>
#include <string_view>

namespace mf::sim {

class Modem {
  public:
    // `line_fd` is the internal pty's slave (blocking); `sysfs` may be null (no device directory).
    Modem(int line_fd, const Options &options, Report &report, const Stop &stop, Events &events,
          LineRelay &relay, DeviceTree *sysfs);

    // The thread's body: answers commands until a stop request, a hang-up or the end of the line.
    void run();

  private:
    enum class Next { more, skip_rest, end };

    Next command(const std::string &line, std::string_view rest);
    // After a restart: notes the command line `line` in the report and says whether the restarted
    // modem leaves it unanswered (--silent-after-restart, --at-ready-delay) or answers ERROR.
    enum class After { answer, silent, error };
    After after_restart(const std::string &line);
    bool send(std::string_view bytes);
    bool answer(std::string_view text);
    std::string maybe_junk(const std::string &text, const char *what);
    void swallow_line_feed(std::string_view rest);
    bool transfer(const std::string &checksum);
    bool restart(bool already_off);
    // The device directory goes away (`on` false) or comes back; the log and the report say so.
    void power(bool on);
    void stay_off();
    // Drops input until none came for `quiet_ms` (at most `limit_ms` in all). False on a stop.
    bool drain_until_quiet(int quiet_ms, int limit_ms);
    void hang_up(const char *where);
    void set_phase(const char *phase);

    const int fd_;
    const Options &options_;
    Report &report_;
    const Stop &stop_;
    Events &events_;
    LineRelay &relay_;
    DeviceTree *sysfs_;
    Rng junk_rng_;
    std::string line_;
    std::optional<Clock::time_point> unsolicited_due_;
    std::optional<Clock::time_point> restarted_at_; // the restarted modem's session began
    bool verified_image_ = false; // the last transfer brought an image that matched its checksum
    bool new_firmware_ = false;   // restarted after a verified image, without --fallback
};

} // namespace mf::sim
