// Shared by the tests that run an OTA framework's real client against modem-sim (SWUpdate, RAUC,
// Mender): the updater component as `cmake --install` lays it out, throwaway signing keys, one run
// of a driver script inside simulate.sh's namespace, and the checks that nothing reached the host
// and no process was left behind.
#pragma once

#include "harness/sim.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mf::testing {

// The updater component installed under the prefix /usr in a staging directory (what the
// modem-flasher package holds), its executables run through executable_command(). Empty when the
// install failed.
const std::string &installed_updater();

// A self-signed certificate and its RSA key, DIR/NAME.pem and DIR/NAME.key; false on failure.
bool make_signing_key(const std::string &dir, const std::string &name);

// Puts modem-flasher and modem-port-users of this build into `bin`, the directory the framework
// finds them in.
void link_updater(const std::string &bin);

// One step of a driver script: its exit status and what it printed.
struct Step {
    std::string name;
    int status = -1;
    std::string out;
    std::string err;
    std::string observed; // what the driver saw meanwhile, where it watches (a progress client's output, ...)
};

struct ClientRun {
    int script_status = -1;
    std::vector<Step> steps;
    std::map<std::string, std::string> report; // modem-sim's
    std::string record;                        // every byte sent to the modem
    SecondModem second;                        // with simulate.sh --second in the script options
    std::string sim_log;
    std::string service_log; // a service's own output, where the driver keeps one
    std::string var_lib;     // what the client left under /var/lib, where the driver lists it

    const Step &step(std::size_t n) const { return steps.at(n); }
    std::string describe() const;
    // The files under /var/lib, where the driver lists them (client_driver.sh's list_var_lib).
    std::vector<std::string> var_lib_files() const;
    // `key` in the record modem-flasher-ota kept of a modem in /var/lib/modem-flasher: of the
    // modem whose device (as the adapter was given it) is `device`, or without one, of the modem
    // whose record's name comes first; "" when there is no such record or no such line.
    std::string recorded(std::string_view key, std::string_view device = {}) const;
    std::string tty;        // the first modem's (@TTY@)
    std::string second_tty; // the second modem's (@TTY2@), with --second
};

// The updates modem-flasher fails that every OTA client must report as failed: each with the
// package's targets, modem-sim's options, the updater's last line, whether the modem may have
// taken the image (what it runs is then unknown; otherwise it still runs its previous firmware),
// and whether the update command was sent.
struct FailedUpdate {
    const char *name;
    std::string targets;
    std::vector<std::string> sim_options;
    std::string flasher_message;
    bool firmware_unknown;
    bool update_started;
};
const std::vector<FailedUpdate> &failed_updates();

// Who holds the modem's tty when an update starts (the driver steps that set it up:
// port_holders.sh) and what every framework must then do: update the modem, or refuse before the
// update reaches it, saying why.
struct PortHolderCase {
    const char *name;
    std::vector<std::string> steps; // before the install
    bool updated;
    std::string reason; // in the adapter's error line when refused
    bool flasher_ran;   // modem-flasher started (it may have asked the modem who it is)
    std::string logged; // a line the framework's log must show, "": none
};
const std::vector<PortHolderCase> &port_holder_cases();

// What modem-flasher's result makes of an update in every framework: success or failure, and what
// the modem's record then says (its firmware, the version it last showed). The package carries the
// version "2.0" where `version` is set.
struct OutcomeCase {
    const char *name;
    bool version;
    std::vector<std::string> sim_options;
    bool success;
    std::string firmware;          // recorded
    std::string confirmed_version; // recorded
    bool update_sent;              // AT+UFWUPD went out
};
const std::vector<OutcomeCase> &outcome_cases();
// The version the packages of outcome_cases() carry.
inline const std::string OUTCOME_VERSION = "2.0";

// Two modems of one board (a second modem-sim, simulate.sh --second with `second_options`; the first
// started with TWO_MODEMS_FIRST): both updated, or the second failing; the install's success and the
// second modem's record.
struct TwoModemCase {
    const char *name;
    std::string second_options;
    bool success;
    std::string second_firmware;
};
const std::vector<TwoModemCase> &two_modem_cases();
inline const std::vector<std::string> TWO_MODEMS_FIRST = {"--usb", "cdc-acm"};

// The OTA client's own process stopped during an update (the driver steps' SIGNAL:WHEN), as an
// operator's kill or a supervisor that signals the main process only does, and what the modem and
// the modem's record (modem-flasher-ota's, in /var/lib/modem-flasher) must then show: never an
// update that goes on or ends unseen.
struct ClientStop {
    const char *name;
    std::string signal_when; // "TERM:transfer", ...
    std::vector<std::string> sim_options;
    bool cancelled;       // the update was cancelled on the modem
    std::string firmware; // recorded
};
const std::vector<ClientStop> &client_stops();
// An image that takes the transfer long enough for a stop to come within it, with client_stops().
constexpr std::size_t CLIENT_STOP_IMAGE_SIZE = 60'000;

// Runs `driver` (a script in tests/e2e/) with `driver_args` and `steps` against a fresh modem-sim
// started with `sim_options` (`script_options` go to simulate.sh, e.g. --uart); the driver leaves
// each step's results in WORK/results/<n>.<step>. simulate.sh ends the driver after `limit_s`.
// With a second modem (simulate.sh --second), the driver finds its tty in TTY2.
ClientRun run_driver(const std::string &work, const std::string &driver,
                     const std::vector<std::string> &driver_args, const std::vector<std::string> &steps,
                     const std::vector<std::string> &sim_options = {},
                     const std::vector<std::string> &script_options = {}, int limit_s = 120);

// The listing of a host directory and all below it (names and sizes), or "absent".
std::string host_listing(const std::string &path);

// The processes whose parent is this one, after collecting those that have ended: with this
// process a subreaper, every process a client left behind (modem-flasher after the client was
// killed, a daemon that detached itself) ends up here.
std::vector<std::string> live_children();

// The subreaper role for a test, and its check at the end: no process is left over.
class NoProcessLeft {
  public:
    NoProcessLeft();
    ~NoProcessLeft();
    // Fails the test for each process left over (still there 5 s on), and ends it.
    static void check();
};

} // namespace mf::testing
