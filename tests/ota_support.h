// Shared by the tests that run an OTA framework's real client against modem-sim (SWUpdate, RAUC):
// the updater component as `cmake --install` lays it out, throwaway signing keys, one run of a
// driver script inside simulate.sh's namespace, and the checks that nothing reached the host.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim_harness.h"

namespace mf::e2e::ota {

namespace fs = std::filesystem;

// The updater component installed under the prefix /usr in a staging directory (what the
// modem-flasher package holds). Empty when the install failed.
inline const std::string& installed_updater()
{
    static TempDir stage;
    static const std::string root = [] {
        const int status =
            run_command({"/bin/sh", "-c",
                         "DESTDIR='" + stage.path() +
                             "' cmake --install '" MF_BUILD_DIR "' --prefix /usr --component updater"},
                        stage / "install.log");
        return status == 0 ? stage.path() : std::string();
    }();
    return root;
}

// A self-signed certificate and its RSA key, DIR/NAME.pem and DIR/NAME.key; false on failure.
inline bool make_signing_key(const std::string& dir, const std::string& name)
{
    return run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                        "-subj", "/CN=" + name, "-keyout", dir + "/" + name + ".key", "-out",
                        dir + "/" + name + ".pem"}) == 0;
}

// Links modem-flasher and modem-port-users of this build into `bin`, the directory the framework
// finds them in.
inline void link_updater(const std::string& bin)
{
    fs::create_directories(bin);
    for (const char* name : {"modem-flasher", "modem-port-users"}) {
        fs::create_symlink(build_path(name), bin + "/" + name);
    }
}

// One step of a driver script: its exit status and what it printed.
struct Step {
    std::string name;
    int status = -1;
    std::string out;
    std::string err;
};

struct ClientRun {
    int script_status = -1;
    std::vector<Step> steps;
    std::map<std::string, std::string> report; // modem-sim's
    std::string record;                        // every byte sent to the modem
    std::string sim_log;
    std::string service_log; // a service's own output, where the driver keeps one

    const Step& step(std::size_t n) const { return steps.at(n); }
    std::string describe() const
    {
        std::ostringstream text;
        text << "script status " << script_status << "\n";
        for (const Step& s : steps) {
            text << "== " << s.name << ": status " << s.status << "\nstdout:\n"
                 << s.out << "stderr:\n"
                 << s.err;
        }
        text << "== service:\n" << service_log << "== modem-sim:\n" << sim_log;
        return text.str();
    }
};

// Runs `driver` (a script under tests/) with `driver_args` and `steps` against a fresh modem-sim
// started with `sim_options` (`script_options` go to simulate.sh, e.g. --uart); the driver leaves
// each step's results in WORK/results/<n>.<step>.
inline ClientRun run_driver(const std::string& work, const std::string& driver,
                            const std::vector<std::string>& driver_args, const std::vector<std::string>& steps,
                            const std::vector<std::string>& sim_options = {},
                            const std::vector<std::string>& script_options = {})
{
    TempDir results;
    std::vector<std::string> argv{"/bin/bash", source_path("tools/modem-sim/simulate.sh"),
                                  "--dir",     results.path(),
                                  "--sim",     build_path("modem-sim"),
                                  "--limit",   "120"};
    argv.insert(argv.end(), script_options.begin(), script_options.end());
    argv.insert(argv.end(), {"--timeout", "180"});
    argv.insert(argv.end(), sim_options.begin(), sim_options.end());
    argv.insert(argv.end(), {"--", "/bin/bash", source_path("tests/" + driver), "@TTY@", work});
    argv.insert(argv.end(), driver_args.begin(), driver_args.end());
    argv.insert(argv.end(), steps.begin(), steps.end());
    ClientRun run;
    run.script_status = run_command(argv, results / "script.log");
    for (std::size_t n = 0; n < steps.size(); ++n) {
        const std::string name = steps[n].substr(0, steps[n].find(':'));
        const std::string base = work + "/results/" + std::to_string(n + 1) + "." + name;
        const std::string status = read_file(base + ".status");
        run.steps.push_back(
            {name, status.empty() ? -1 : std::stoi(status), read_file(base + ".out"), read_file(base + ".err")});
    }
    run.report = parse_report(read_file(results / "report"));
    run.record = read_file(results / "record");
    run.sim_log = read_file(results / "sim.log") + read_file(results / "script.log");
    run.service_log = read_file(work + "/results/service.log");
    fs::remove_all(work + "/results");
    return run;
}

// The listing of a host directory (names and sizes), or "absent".
inline std::string host_listing(const std::string& path)
{
    std::error_code error;
    if (!fs::exists(path, error)) {
        return "absent";
    }
    std::string listing;
    for (const auto& entry : fs::directory_iterator(path, error)) {
        listing += entry.path().string() + "\n";
    }
    return listing;
}

// The processes whose parent is this one, after collecting those that have ended: with this
// process a subreaper, every process a client left behind (modem-flasher after the client was
// killed, a daemon that detached itself) ends up here.
inline std::vector<std::string> live_children()
{
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<std::string> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end between the listing and the read.
        std::string stat;
        try {
            stat = read_file(entry.path().string() + "/stat");
        } catch (const std::exception&) {
            continue;
        }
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

// The subreaper role for a test, and its check at the end: no process is left over.
class NoProcessLeft {
public:
    NoProcessLeft() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~NoProcessLeft() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    // Fails the test for each process left over, and ends it.
    static void check()
    {
        const std::vector<std::string> left = live_children();
        EXPECT_EQ(left, std::vector<std::string>{});
        for (const std::string& child : left) {
            const pid_t pid = std::stoi(child);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace mf::e2e::ota
