/*
 * Prepares the updater for tests of OTA clients, runs a client's driver script against a simulated
 * modem, and holds the tables of cases with the results they expect. run_driver() starts the
 * script under the simulator and copies the result files into a ClientRun before its temporary
 * directories go. The ClientRun methods work on those copied texts alone, so they can be called at
 * any later time. NoProcessLeft has to exist before a client starts, because orphans reach this
 * process only while it is a subreaper; check() then looks for them through live_children(). The
 * case tables and the staged install are function-local statics, built at the first call and
 * shared by later ones.
 */
#include "harness/ota.h"

#include "harness/child.h"
#include "harness/files.h"
#include "harness/line.h"
#include "harness/paths.h"
#include "harness/sim.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mf::testing {

namespace fs = std::filesystem;

// Installs at most once per test process. A failed install is remembered too: the empty string is
// returned from then on, without another attempt.
const std::string &installed_updater()
{
    // Declared before `root`, whose initializer uses it. The directory stays until the process
    // exits, so callers may keep paths below it.
    static TempDir stage;
    static const std::string root = [] {
        // A shell is needed to set DESTDIR for this one command. With the prefix /usr, the
        // executables land in STAGE/usr/bin, where the loop below looks for them.
        const int status = run_command({"/bin/sh", "-c",
                                        "DESTDIR='" + stage.path() + "' cmake --install '" + build_dir() +
                                            "' --prefix /usr --component updater"},
                                       stage / "install.log");
        if (status != 0) {
            return std::string();
        }
        // The installed executables, when they are to run under an emulator, through it.
        for (const char *name : {"modem-flasher", "modem-flasher-ota", "modem-port-users"}) {
            const std::string installed = stage / "usr/bin/" + name;
            // The launcher is asked for first because that call also writes the script. A path
            // that differs from the executable's own means an emulator is in use; a name the
            // install did not bring is skipped.
            if (executable_launcher(name, stage / "launchers") != executable_path(name) &&
                fs::exists(installed)) {
                fs::copy_file(stage / "launchers/" + name, installed, fs::copy_options::overwrite_existing);
            }
        }
        return stage.path();
    }();
    return root;
}

// The option -nodes leaves the key without a passphrase, so neither openssl here nor a later
// signing step stops to ask for one.
bool make_signing_key(const std::string &dir, const std::string &name)
{
    return run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                        "-subj", "/CN=" + name, "-keyout", dir + "/" + name + ".key", "-out",
                        dir + "/" + name + ".pem"}) == 0;
}

// With an emulator, executable_launcher() has already written a script of the right name into
// `bin`, so only the direct path needs a symlink. Creating a link throws if the name exists, so
// `bin` must not hold these links from an earlier call.
void link_updater(const std::string &bin)
{
    fs::create_directories(bin);
    for (const char *name : {"modem-flasher", "modem-flasher-ota", "modem-port-users"}) {
        const std::string launcher = executable_launcher(name, bin);
        if (launcher == executable_path(name)) {
            fs::create_symlink(launcher, bin + "/" + name);
        }
    }
}

const std::vector<PortHolderCase> &port_holder_cases()
{
    // Both cases with a program other than ModemManager expect this text and no start of
    // modem-flasher. In the refusals by ModemManager alone, modem-flasher does start, but the
    // modem is not updated.
    const std::string busy = "not updating while another program uses the port; stop it, then update again";
    static const std::vector<PortHolderCase> cases = {
        {"nobody", {}, true, "", true, ""},
        // A stand-in for ModemManager on the run's own system bus (fake_modem_manager.py): it holds
        // the tty and keeps off the modem when asked, or does not agree to.
        {"ModemManager only, keeping off",
         {"modem-manager"},
         true,
         "",
         true,
         "ModemManager keeps off modem /sys/devices/fake-modem during the update."},
        {"ModemManager only, refusing to keep off",
         {"modem-manager-refusing"},
         false,
         "open and did not keep off the modem; not updating",
         true,
         ""},
        // A root process of ModemManager's name that no bus knows: it cannot be asked to keep off.
        {"ModemManager's name only, on no bus",
         {"hold-port-as-modemmanager"},
         false,
         "open and did not keep off the modem; not updating",
         true,
         ""},
        {"ModemManager and another program", {"modem-manager", "hold-port"}, false, busy, false, ""},
        {"another program", {"hold-port"}, false, busy, false, ""},
    };
    return cases;
}

const std::vector<OutcomeCase> &outcome_cases()
{
    // The doubled backslashes put a backslash and a letter into the option, not a control
    // character. The 2.0 in this answer has to agree with OUTCOME_VERSION and with the confirmed
    // version in the rows below.
    const std::string shows_new = "\\r\\nSimCell SIM-4G 2.0\\r\\n\\r\\nOK\\r\\n";
    static const std::vector<OutcomeCase> cases = {
        {"confirmed", true, {"--on-ati-after", shows_new}, true, "updated", "2.0", true},
        {"already current", true, {"--on-ati", shows_new}, true, "current", "2.0", false},
        {"refused by the modem", true, {"--verdict", "\\r\\nERROR\\r\\n"}, false, "old", "", true},
        {"unchanged", true, {"--on-update", "\\r\\nERROR\\r\\n"}, false, "old", "", true},
        {"unknown", true, {"--hangup", "verdict"}, false, "unknown", "", true},
        // After its restart the modem still shows 1.0.
        {"not confirmed", true, {}, false, "unknown", "", true},
    };
    return cases;
}

const std::vector<TwoModemCase> &two_modem_cases()
{
    // Both cases start the second modem with these options; the failing one only adds an answer to
    // the update command. They form one string, not a vector, so that answer carries its own
    // single quotes.
    const std::string second = "--usb cdc-acm --usb-bus 5 --usb-port 2 --serial SIM4G00002 --first-tty 1";
    static const std::vector<TwoModemCase> cases = {
        {"both updated", second, true, "updated"},
        {"the second refuses update mode", second + " --on-update '\\r\\nERROR\\r\\n'", false, "old"},
    };
    return cases;
}

// A stop during the transfer expects a cancelled update and the old firmware. In the restart watch
// the image has already been sent, so nothing is left to cancel and the record must say unknown.
// For the time needed: at ten bits a byte, 19200 baud carries 1920 bytes a second, and 60,000
// bytes take about 31 s before framing.
const std::vector<ClientStop> &client_stops()
{
    // At 19200 baud the image takes about 30 s; a modem that stays away 20 s gives the stop time to
    // come within the restart watch.
    static const std::vector<ClientStop> cases = {
        {"SIGTERM during the transfer", "TERM:transfer", {"--baud", "19200"}, true, "old"},
        {"SIGKILL during the transfer", "KILL:transfer", {"--baud", "19200"}, true, "old"},
        // As systemd's KillMode=control-group stops a service: every process of it at once.
        {"SIGTERM to the whole group during the transfer",
         "TERM-group:transfer",
         {"--baud", "19200"},
         true,
         "old"},
        {"SIGKILL in the restart watch", "KILL:restart", {"--power-on-delay", "20000"}, false, "unknown"},
    };
    return cases;
}

// The last two values of a row are firmware_unknown and update_started. The wrong modem is turned
// down before the update command, so both are false there; the other two rows fail after it was
// sent.
const std::vector<FailedUpdate> &failed_updates()
{
    static const std::vector<FailedUpdate> cases = {
        {"wrong modem",
         "OtherVendor X-1\n",
         {},
         "This modem does not match any of the specified targets",
         false,
         false},
        // The modem's "ERROR" to the whole image: it keeps its firmware.
        {"image refused by the modem",
         targets,
         {"--verdict", "\\r\\nERROR\\r\\n"},
         "Firmware update failed on modem",
         false,
         true},
        {"transfer broken mid-way",
         targets,
         {"--hangup", "transfer:5"},
         "Error in xmodem transmission",
         false,
         true},
    };
    return cases;
}

// Leaves out the reports, the bytes sent, the second modem's results and var_lib, so a failed
// check on one of those has to print it itself.
std::string ClientRun::describe() const
{
    std::ostringstream text;
    text << "script status " << script_status << "\n";
    for (const Step &s : steps) {
        text << "== " << s.name << ": status " << s.status << "\nstdout:\n" << s.out << "stderr:\n" << s.err;
    }
    text << "== service:\n" << service_log << "== modem-sim:\n" << sim_log;
    return text.str();
}

std::vector<std::string> ClientRun::var_lib_files() const
{
    std::vector<std::string> files;
    std::istringstream lines(var_lib);
    for (std::string line; std::getline(lines, line);) {
        // A file's header line is its path and a colon: "./modem-flasher/a.record:" gives
        // "./modem-flasher/a.record". Other lines are taken as content and passed over.
        if (line.starts_with("./") && line.ends_with(":")) {
            files.push_back(line.substr(0, line.size() - 1));
        }
    }
    return files;
}

// Splits the listing into records, then picks one record and looks for the key in that one only.
// For the key "firmware", the line "firmware=old" gives "old".
std::string ClientRun::recorded(std::string_view key, std::string_view device) const
{
    // The records in the order of their names, each as its lines.
    std::vector<std::vector<std::string>> records;
    std::istringstream lines(var_lib);
    bool in_record = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("./") && line.ends_with(":")) {
            // Each header decides anew, so the content of a file that is not a record is not added
            // to the record before it.
            in_record = line.starts_with("./modem-flasher/") && line.ends_with(".record:");
            if (in_record) {
                records.emplace_back();
            }
        } else if (in_record) {
            records.back().push_back(line);
        }
    }
    const std::string device_line = "device=" + std::string(device);
    for (const auto &record : records) {
        // An empty `device` accepts the first record. Otherwise the whole line must match, so a
        // device whose name merely begins alike is not taken.
        if (device.empty() || std::find(record.begin(), record.end(), device_line) != record.end()) {
            for (const std::string &line : record) {
                if (line.starts_with(std::string(key) + "=")) {
                    return line.substr(key.size() + 1);
                }
            }
            // The chosen record lacks the key. Going on to the next record could return another
            // modem's value.
            return "";
        }
    }
    return "";
}

ClientRun run_driver(const std::string &work, const std::string &driver,
                     const std::vector<std::string> &driver_args, const std::vector<std::string> &steps,
                     const std::vector<std::string> &sim_options,
                     const std::vector<std::string> &script_options, int limit_s)
{
    TempDir results;
    TempDir launchers;
    std::vector<std::string> argv =
        simulate_command(results.path(), launchers.path(), limit_s, sim_options, script_options);
    // The env command has to stand before bash in the command line, so that the driver finds TTY2
    // in its environment.
    if (std::find(script_options.begin(), script_options.end(), "--second") != script_options.end()) {
        argv.insert(argv.end(), {"/usr/bin/env", "TTY2=@TTY2@"});
    }
    argv.insert(argv.end(), {"/bin/bash", source_path("tests/e2e/" + driver), "@TTY@", work});
    argv.insert(argv.end(), driver_args.begin(), driver_args.end());
    argv.insert(argv.end(), steps.begin(), steps.end());
    ClientRun run;
    run.script_status = run_command(argv, results / "script.log");
    for (std::size_t n = 0; n < steps.size(); ++n) {
        // A step such as "TERM:transfer" is named by the part before the colon. As the first step
        // its files are 1.TERM.status, 1.TERM.out and so on; a step without a colon keeps its
        // whole text as the name.
        const std::string name = steps[n].substr(0, steps[n].find(':'));
        const std::string base = work + "/results/" + std::to_string(n + 1) + "." + name;
        const std::string status = read_file(base + ".status");
        // A missing or empty status file means the step left no exit status, which becomes -1. A
        // status that does not begin with a number makes stoi throw.
        run.steps.push_back({name, status.empty() ? -1 : std::stoi(status), read_file(base + ".out"),
                             read_file(base + ".err"), read_file(base + ".observed")});
    }
    run.report = parse_report(read_file(results / "report"));
    run.record = read_file(results / "record");
    run.second.record = read_file(results / "second/record");
    run.second.record_after = read_file(results / "second/record-after");
    run.second.report = parse_report(read_file(results / "second/report"));
    run.second.sim_log = read_file(results / "second/sim.log");
    const auto first_line = [](const std::string &text) { return text.substr(0, text.find('\n')); };
    run.tty = first_line(read_file(results / "tty"));
    run.second_tty = first_line(read_file(results / "second/tty"));
    run.sim_log = read_file(results / "sim.log") + read_file(results / "script.log");
    run.service_log = read_file(work + "/results/service.log");
    run.var_lib = read_file(work + "/results/var-lib");
    // Clears the results so that a later run in the same `work` cannot read this run's files for a
    // step it never reached.
    fs::remove_all(work + "/results");
    return run;
}

// A path that cannot be examined also counts as "absent". Entries other than regular files are
// listed with size 0.
std::string host_listing(const std::string &path)
{
    std::error_code error;
    if (!fs::exists(path, error)) {
        return "absent";
    }
    std::string listing;
    for (const auto &entry : fs::recursive_directory_iterator(path, error)) {
        listing += entry.path().string() + " " +
                   std::to_string(entry.is_regular_file(error) ? entry.file_size(error) : 0) + "\n";
    }
    return listing;
}

std::vector<std::string> live_children()
{
    // Collects ended children first, so zombies are not reported as left over. This takes the exit
    // status of any child, including one the test started itself and has not waited for yet.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<std::string> children;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end between the listing and the read: its stat then reads empty.
        const std::string stat = read_file(entry.path().string() + "/stat");
        // The name in parentheses may itself hold spaces and parentheses, so the fields are
        // counted from the last one. In "42 (a) b) S 7" the state is S and the parent 7, and the
        // entry returned is "42 (a) b)".
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        char state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid()) {
            children.push_back(stat.substr(0, close + 1));
        }
    }
    return children;
}

// The role belongs to the process, not to the object: with two objects alive, the first one
// destroyed ends it for both.
NoProcessLeft::NoProcessLeft()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

NoProcessLeft::~NoProcessLeft()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

void NoProcessLeft::check()
{
    // A process may still be on its way out: a client's helper follows its parent out once it
    // sees it gone (SWUpdate's, after `swupdate -i` ended). One still there after this was left.
    std::vector<std::string> left;
    // Each poll collects and lists again, so `left` ends up with the processes seen in the last
    // round.
    holds_within(5000, [&] {
        left = live_children();
        return left.empty();
    });
    // A failed EXPECT does not leave the function, so the loop below still ends the leftovers and
    // they do not disturb the next test.
    EXPECT_EQ(left, std::vector<std::string>{});
    for (const std::string &child : left) {
        // An entry begins with the process number, and stoi stops at the space after it: "42
        // (name)" gives 42.
        const pid_t pid = std::stoi(child);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace mf::testing
