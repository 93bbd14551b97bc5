// The Mender Update Module "modem-firmware" with the real Mender client (mender-client, standalone
// mode) against modem-sim: `mender install` of an artifact built by modem-firmware-artifact, then
// `mender show-artifact`, inside simulate.sh's private mount namespace with temporary directories
// over /etc/mender and /usr/share/mender/modules/v3 (see mender_standalone.sh). An install that
// failed before the whole image was sent must leave the device's artifact name as it was (the modem
// still runs its previous firmware); one that failed after it must leave it marked inconsistent.
#include "harness/ota.h"
#include "harness/sim.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <vector>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

const std::string old_artifact = "modem-fw-1.0";
const std::string new_artifact = "modem-fw-2.0";
const std::string device_type = "test-board";
const std::string module_log =
    "Output (stdout) from command \\\"/usr/share/mender/modules/v3/modem-firmware\\\": ";
const std::string module_err =
    "Output (stderr) from command \\\"/usr/share/mender/modules/v3/modem-firmware\\\": ";

// What the client prints on its log for one line of the module's standard output or error. (The
// client logs what it read at once: a last line read alone keeps its "\n", so the quote that ends
// the entry is not part of what is looked for.)
std::string logged(const std::string &line)
{
    return module_log + line;
}
std::string logged_error(const std::string &line)
{
    return module_err + line;
}

// The module as `cmake --install` of the updater component puts it under the prefix /usr (in a
// staging directory): where the client looks for it. Empty when the install failed.
const std::string &installed_module()
{
    static const std::string module = [] {
        const std::string path = installed_updater() + "/usr/share/mender/modules/v3/modem-firmware";
        return !installed_updater().empty() && ::access(path.c_str(), X_OK) == 0 ? path : std::string();
    }();
    return module;
}

// An example file for the board, as the updater component installs it.
std::string example(const std::string &name)
{
    return installed_updater() + "/usr/share/doc/modem-flasher/examples/mender/" + name;
}

// Why these tests cannot run here, or "".
std::string mender_unavailable_reason()
{
    for (const char *tool : {"/usr/bin/mender", "/usr/bin/mender-artifact"}) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) + " is not installed (Debian packages mender-client, mender-artifact)";
        }
    }
    if (::access(executable_path("modem-flasher-ota").c_str(), X_OK) != 0) {
        return executable_path("modem-flasher-ota") + " is not built";
    }
    return sim_unavailable_reason();
}

#define SKIP_WITHOUT_MENDER()                                                                                \
    do {                                                                                                     \
        if (const std::string reason = mender_unavailable_reason(); !reason.empty()) {                       \
            GTEST_SKIP() << reason;                                                                          \
        }                                                                                                    \
    } while (false)

// A device as the client sees it: /etc/mender with mender.conf, artifact_info (the artifact
// installed before) and modem-firmware.conf, the module, a state directory, and the artifact.
class Device {
  public:
    Device()
    {
        fs::create_directories(work_ / "etc");
        fs::create_directories(work_ / "modules");
        fs::create_directories(work_ / "data");
        link_updater(work_ / "packer-bin");
        // The board's files as the examples show them, the modem's tty and the artifacts' names
        // the test's own.
        fs::copy_file(example("mender.conf"), work_ / "etc/mender.conf");
        write_file(work_ / "etc/artifact_info", "artifact_name=" + old_artifact + "\n");
        write_file(work_ / "data/device_type", "device_type=" + device_type + "\n");
        std::string config = read_file(example("modem-firmware.conf"));
        const std::size_t device = config.find("\nDEVICE=");
        EXPECT_NE(device, std::string::npos) << config;
        if (device != std::string::npos) {
            config.replace(device + 1, config.find('\n', device + 1) - device - 1, "DEVICE=@TTY@");
        }
        set_config(config + "FLASHER=" + flasher() + "\n");
        if (!installed_module().empty()) {
            fs::copy_file(installed_module(), work_ / "modules/modem-firmware");
        }
        const std::string inventory = installed_updater() + "/usr/share/mender/inventory";
        if (fs::exists(inventory)) {
            fs::copy(inventory, work_ / "inventory");
        }
    }

    // The payload tree of the module protocol, as the client lays it out: files/ holds the package.
    void make_payload(const Package &package)
    {
        fs::remove_all(work_ / "payload");
        fs::create_directories(work_ / "payload/files");
        for (const char *file : {"firmware", "checksum.txt", "targets", "version"}) {
            if (fs::exists(package.dir / file)) {
                fs::copy_file(package.dir / file, work_ / ("payload/files/" + std::string(file)));
            }
        }
    }

    // The updater as the module's configuration names it (the module takes modem-flasher-ota from
    // beside it).
    std::string flasher() const
    {
        executable_launcher("modem-flasher-ota", work_ / "bin");
        return executable_launcher("modem-flasher", work_ / "bin");
    }

    // modem-firmware.conf, "@TTY@" for the tty of each run's modem (mender_standalone.sh).
    void set_config(const std::string &text) { write_file(work_ / "modem-firmware.conf.in", text); }
    void remove_config() { fs::remove(work_ / "modem-firmware.conf.in"); }

    // Builds the artifact from `package` with the project's artifact script, which checks the
    // package with the modem-flasher-ota of WORK/packer-bin; its exit status.
    int build_artifact(const Package &package, const std::string &name = new_artifact)
    {
        return run_command({"/usr/bin/env", "PATH=" + work_ / "packer-bin:/usr/sbin:/usr/bin:/sbin:/bin",
                            "/bin/sh", source_path("ota/mender/modem-firmware-artifact"), "-n", name, "-t",
                            device_type, "-o", work_ / "artifact.mender", package.dir.path()},
                           work_ / "artifact.log");
    }

    // Runs the client's `steps` against a fresh modem-sim started with `sim_options`
    // (`script_options` for simulate.sh).
    ClientRun run(const std::vector<std::string> &steps, const std::vector<std::string> &sim_options = {},
                  const std::vector<std::string> &script_options = {})
    {
        return run_driver(work_.path(), "mender_standalone.sh", {}, steps, sim_options, script_options, 200);
    }

    const TempDir &work() const { return work_; }

  private:
    TempDir work_;
};

class Mender : public ::testing::Test {
  protected:
    void SetUp() override
    {
        etc_before_ = host_listing("/etc/mender");
        var_lib_before_ = host_listing("/var/lib/mender");
    }
    void TearDown() override
    {
        // Nothing the client did may reach the host, and it leaves no process behind.
        EXPECT_EQ(host_listing("/etc/mender"), etc_before_);
        EXPECT_EQ(host_listing("/var/lib/mender"), var_lib_before_);
        NoProcessLeft::check();
    }

    // A package the simulated modem accepts, and its artifact.
    void make_good_package(std::size_t size = 20'000)
    {
        package_.write(pattern(size), targets);
        ASSERT_EQ(device_.build_artifact(package_), 0);
    }

    NoProcessLeft subreaper_;
    Device device_;
    Package package_;

  private:
    std::string etc_before_;
    std::string var_lib_before_;
};

TEST_F(Mender, ModuleInstalledWhereTheClientLooksForIt)
{
    ASSERT_NE(installed_module(), "") << "cmake --install --component updater did not install it";
    EXPECT_EQ(read_file(installed_module()), read_file(source_path("ota/mender/modem-firmware")));
}

// Installed, then committed: the client names the new artifact, and the modem verified the image.
TEST_F(Mender, GoodPackageIsInstalledAndCommitted)
{
    SKIP_WITHOUT_MENDER();
    make_good_package();
    const ClientRun run = device_.run({"install", "show-artifact", "commit", "show-artifact"});
    ASSERT_EQ(run.steps.size(), 4u);
    EXPECT_EQ(run.step(0).status, 0) << run.describe();
    // The module needs no reboot; standalone, the client waits for the commit.
    EXPECT_NE(run.step(0).out.find("Use 'commit' to update"), std::string::npos) << run.describe();
    EXPECT_EQ(run.step(1).out, old_artifact + "\n");
    EXPECT_EQ(run.step(2).status, 0) << run.describe();
    EXPECT_EQ(run.step(3).out, new_artifact + "\n");
    // modem-flasher's messages, line by line in the client's log.
    for (const char *line : {"Start transmission of firmware file. This will take some time.",
                             "Firmware transmission successfull.", "Modem was successfully restarted"}) {
        EXPECT_NE(run.step(0).err.find(logged(line)), std::string::npos) << line << "\n" << run.describe();
    }
    EXPECT_EQ(run.report.at("image_verified"), "1");
    EXPECT_EQ(run.report.at("image_size"), "20000");
    EXPECT_EQ(run.report.at("restarted"), "1");
    // The module keeps nothing under /var/lib but the modem's record.
    EXPECT_EQ(run.var_lib_files().size(), 1u) << run.var_lib;
    EXPECT_EQ(run.recorded("firmware"), "updated") << run.var_lib;
}

// Every way modem-flasher fails while the modem keeps its firmware: the install fails, the module's
// rollback leaves everything as it is, and the client still names the artifact installed before.
TEST_F(Mender, FailedInstallsKeepThePreviousArtifact)
{
    SKIP_WITHOUT_MENDER();
    struct Case {
        const char *name;
        std::string targets;
        std::vector<std::string> sim_options;
        std::string flasher_message; // modem-flasher's last line
        bool update_started;         // AT+UFWUPD was sent
    };
    const std::vector<Case> cases = {
        {"wrong modem",
         "OtherVendor X-1\n",
         {},
         "This modem does not match any of the specified targets",
         false},
        {"transfer broken mid-way",
         targets,
         {"--hangup", "transfer:5"},
         "Error in xmodem transmission",
         true},
        {"update mode refused",
         targets,
         {"--on-update", "\\r\\nERROR\\r\\n"},
         "Could not start firmware update on modem",
         true},
        // The modem's "ERROR" to the whole image (the status channel's outcome "refused").
        {"image refused by the modem",
         targets,
         {"--verdict", "\\r\\nERROR\\r\\n"},
         "Firmware update failed on modem",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        Package package;
        package.write(pattern(20'000), c.targets);
        ASSERT_EQ(device.build_artifact(package), 0);
        const ClientRun run = device.run({"install", "show-artifact"}, c.sim_options);
        ASSERT_EQ(run.steps.size(), 2u);
        EXPECT_EQ(run.step(0).status, 1) << run.describe();
        EXPECT_NE(run.step(0).err.find(logged(c.flasher_message)), std::string::npos) << run.describe();
        EXPECT_NE(run.step(0).err.find(logged_error("modem-firmware: modem-flasher failed (exit status 1); "
                                                    "the modem still runs its previous firmware")),
                  std::string::npos)
            << run.describe();
        EXPECT_NE(run.step(0).err.find(logged_error(
                      "modem-firmware: nothing to roll back: the modem still runs its previous firmware")),
                  std::string::npos)
            << run.describe();
        EXPECT_EQ(run.step(1).out, old_artifact + "\n") << run.describe();
        // The modem did not restart into new firmware.
        EXPECT_NE(run.report.count("restarted") ? run.report.at("restarted") : "", "1");
        EXPECT_EQ(run.record.find("AT+UFWUPD=") != std::string::npos, c.update_started);
        EXPECT_EQ(run.recorded("firmware"), "old") << run.var_lib;
    }
}

// Failures once the last block and EOT went out: the modem may hold and verify the whole image and
// restart into it, whatever modem-flasher saw afterwards, so the module never claims the previous
// firmware. It refuses the rollback and the client records the new artifact as inconsistent.
TEST_F(Mender, FailuresAfterTheWholeImageWasSentAreInconsistent)
{
    SKIP_WITHOUT_MENDER();
    struct Case {
        const char *name;
        std::vector<std::string> sim_options;
        std::vector<std::string> flasher_lines; // modem-flasher's last lines, in order
        bool restarted;                         // modem-sim restarted into the new image
    };
    const std::vector<Case> cases = {
        // The modem took EOT, verified the image and restarted; only its ACK to EOT never came.
        {"no ACK to EOT",
         {"--no-eot-ack"},
         {"Transmission done, but XModem receiver did not acknowledge end of transmission.",
          "Error in xmodem transmission"},
         true},
        // The line drops before the verdict: modem-flasher cannot tell an accepted image from a
        // rejected one.
        {"verdict lost",
         {"--hangup", "verdict"},
         {"Firmware transmission successfull.", "Firmware update failed on modem"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        Package package;
        package.write(pattern(20'000), targets);
        ASSERT_EQ(device.build_artifact(package), 0);
        const ClientRun run = device.run({"install", "show-artifact"}, c.sim_options);
        ASSERT_EQ(run.steps.size(), 2u);
        EXPECT_EQ(run.step(0).status, 1) << run.describe();
        std::size_t at = 0;
        for (const std::string &line : c.flasher_lines) {
            at = run.step(0).err.find(logged(line), at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << run.describe();
        }
        for (const char *line :
             {"modem-firmware: modem-flasher failed (exit status 1) after the whole image reached the modem;",
              "modem-firmware: which firmware it runs now is unknown: check the modem before updating again",
              "modem-firmware: cannot roll back: the whole image may have reached the modem, and whether it "
              "took it is unknown;"}) {
            EXPECT_NE(run.step(0).err.find(logged_error(line)), std::string::npos) << line << "\n"
                                                                                   << run.describe();
        }
        EXPECT_EQ(run.step(0).err.find("still runs its previous firmware"), std::string::npos)
            << run.describe();
        EXPECT_EQ(run.step(1).out, new_artifact + "_INCONSISTENT\n") << run.describe();
        // The modem held the whole image, and it matched.
        EXPECT_EQ(run.report.at("image_verified"), "1");
        EXPECT_EQ(run.report.count("restarted") ? run.report.at("restarted") : "", c.restarted ? "1" : "0");
        EXPECT_EQ(run.recorded("firmware"), "unknown") << run.var_lib;
    }
}

// Who else holds the tty decides: anybody but ModemManager, or a ModemManager that does not keep
// off the modem, and the install fails with the previous artifact, no update command sent.
TEST_F(Mender, PortHoldersDecideTheUpdate)
{
    SKIP_WITHOUT_MENDER();
    for (const PortHolderCase &c : port_holder_cases()) {
        SCOPED_TRACE(c.name);
        Device device;
        Package package;
        package.write(pattern(20'000), targets);
        ASSERT_EQ(device.build_artifact(package), 0);
        std::vector<std::string> steps = c.steps;
        // A commit after a failed install finds nothing to commit.
        steps.insert(steps.end(), {"install", "commit", "show-artifact"});
        const ClientRun run = device.run(steps, {});
        const Step &install = run.step(c.steps.size());
        EXPECT_EQ(install.status, c.updated ? 0 : 1) << run.describe();
        EXPECT_EQ(run.step(c.steps.size() + 2).out, (c.updated ? new_artifact : old_artifact) + "\n");
        EXPECT_EQ(run.record.find("AT+UFWUPD=") != std::string::npos, c.updated) << run.describe();
        EXPECT_EQ(install.err.find(module_log) != std::string::npos, c.flasher_ran) << run.describe();
        if (!c.logged.empty()) {
            EXPECT_NE(install.err.find(c.logged), std::string::npos) << run.describe();
        }
        if (!c.updated) {
            EXPECT_NE(install.err.find(c.reason), std::string::npos) << run.describe();
        }
    }
}

// A configuration that does not lead to a modem: a clear message, a failed install, the previous
// artifact, and nothing sent to the modem.
TEST_F(Mender, UnusableConfigurationFailsTheInstall)
{
    SKIP_WITHOUT_MENDER();
    struct Case {
        const char *name;
        const char *config; // nullptr: no file
        std::string message;
    };
    const std::string conf = "/etc/mender/modem-firmware.conf";
    const std::string flasher = "FLASHER=" + device_.flasher() + "\n";
    const std::vector<Case> cases = {
        {"no config file", nullptr,
         conf + " is missing; it must name the modem's tty, e.g. DEVICE=/dev/serial/by-path/..."},
        {"no DEVICE", "FLASHER=/bin/false\n",
         conf + " does not set DEVICE, the modem's tty (e.g. DEVICE=/dev/serial/by-path/...)"},
        {"DEVICE absent", "DEVICE=/dev/ttyNOMODEM9\n",
         "the modem's tty /dev/ttyNOMODEM9 (DEVICE in " + conf + ") does not exist; is the modem attached?"},
        {"FLASHER not executable", "DEVICE=@TTY@\nFLASHER=/etc/mender/mender.conf\n",
         "/etc/mender/mender.conf (FLASHER in " + conf + ") is not an executable"},
    };
    make_good_package();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.config == nullptr) {
            device_.remove_config();
        } else {
            device_.set_config(c.config);
        }
        const ClientRun run = device_.run({"install", "show-artifact"});
        ASSERT_EQ(run.steps.size(), 2u);
        EXPECT_EQ(run.step(0).status, 1) << run.describe();
        EXPECT_NE(run.step(0).err.find(logged_error("modem-firmware: " + c.message)), std::string::npos)
            << run.describe();
        EXPECT_EQ(run.step(1).out, old_artifact + "\n");
        EXPECT_EQ(run.record, "");
    }
}

// After the modem took the new image it cannot go back: a rollback is refused, and the client marks
// the artifact inconsistent instead of naming firmware the modem no longer runs.
TEST_F(Mender, RollbackAfterASuccessfulUpdateIsRefused)
{
    SKIP_WITHOUT_MENDER();
    make_good_package();
    const ClientRun run = device_.run({"install", "rollback", "show-artifact"});
    ASSERT_EQ(run.steps.size(), 3u);
    EXPECT_EQ(run.step(0).status, 0) << run.describe();
    EXPECT_NE(run.step(1).status, 0) << run.describe();
    EXPECT_NE(run.step(1).err.find(
                  logged_error("modem-firmware: cannot roll back: the modem accepted the new image "
                               "and cannot return to its previous")),
              std::string::npos)
        << run.describe();
    EXPECT_EQ(run.step(2).out, new_artifact + "_INCONSISTENT\n");
    EXPECT_EQ(run.report.at("image_verified"), "1");
}

// A deployment stopped with SIGTERM (or SIGINT) during the transfer: the module passes it on as
// SIGTERM (modem-flasher, started with &, has SIGINT ignored), so modem-flasher cancels the update
// on the modem, and the failed install needs no rollback.
TEST_F(Mender, StopDuringTheTransferCancelsTheUpdateOnTheModem)
{
    SKIP_WITHOUT_MENDER();
    for (const char *step : {"module-sigterm", "module-sigint"}) {
        SCOPED_TRACE(step);
        package_.write(pattern(60'000), targets);
        device_.make_payload(package_);
        // At 19200 baud the 60 kB image takes about 30 s: the signal comes well within the transfer.
        const ClientRun run = device_.run({step}, {"--baud", "19200"});
        ASSERT_EQ(run.steps.size(), 1u);
        EXPECT_EQ(run.step(0).status, 1) << run.describe();
        EXPECT_EQ(run.step(0).out, "Start transmission of firmware file. This will take some time.\n"
                                   "Update interrupted by SIGTERM; the update was cancelled on the modem.\n")
            << run.describe();
        EXPECT_NE(
            run.step(0).err.find("modem-firmware: modem-flasher failed (exit status 1); the modem still runs "
                                 "its previous firmware\n"),
            std::string::npos)
            << run.describe();
        EXPECT_EQ(run.record.substr(run.record.size() - xmodem_cancel_sequence().size()),
                  xmodem_cancel_sequence());
        EXPECT_EQ(run.report.at("image_verified"), "0");
        EXPECT_EQ(run.report.at("cancel_seen"), "1");
    }
}

// The client's own process stopped: the module's modem-flasher-ota sees its client gone and
// cancels the update on the modem, or, once the modem has the image, records that what it runs is
// unknown. Nothing goes on or ends unseen.
TEST_F(Mender, StoppedClientLeavesNoUpdateUnseen)
{
    SKIP_WITHOUT_MENDER();
    for (const ClientStop &c : client_stops()) {
        SCOPED_TRACE(c.name);
        Device device;
        Package package;
        package.write(pattern(CLIENT_STOP_IMAGE_SIZE), targets);
        ASSERT_EQ(device.build_artifact(package), 0);
        const ClientRun run = device.run({"install-kill:" + c.signal_when}, c.sim_options);
        ASSERT_EQ(run.steps.size(), 1u);
        EXPECT_EQ(run.step(0).err.find("still runs 30 s after"), std::string::npos) << run.describe();
        EXPECT_EQ(run.report.at("cancel_seen"), c.cancelled ? "1" : "0") << run.describe();
        EXPECT_EQ(run.report.at("image_verified"), c.cancelled ? "0" : "1") << run.describe();
        EXPECT_EQ(run.recorded("firmware"), c.firmware) << run.var_lib << run.describe();
        if (c.cancelled) {
            EXPECT_EQ(run.record.substr(run.record.size() - xmodem_cancel_sequence().size()),
                      xmodem_cancel_sequence());
        }
    }
}

// What modem-flasher's result makes of the install: its status, the device's artifact name (the
// rollback refused when the modem may run the new image) and the modem's record.
TEST_F(Mender, OutcomesDecideTheInstallAndTheRecord)
{
    SKIP_WITHOUT_MENDER();
    for (const OutcomeCase &c : outcome_cases()) {
        SCOPED_TRACE(c.name);
        Device device;
        Package package;
        package.write(pattern(20'000), targets);
        if (c.version) {
            write_file(package.dir / "version", OUTCOME_VERSION + "\n");
        }
        ASSERT_EQ(device.build_artifact(package), 0) << read_file(device.work() / "artifact.log");
        const ClientRun run = device.run({"install", "commit", "show-artifact", "inventory"}, c.sim_options);
        ASSERT_EQ(run.steps.size(), 4u);
        EXPECT_EQ(run.step(0).status, c.success ? 0 : 1) << run.describe();
        // The inventory script reports the record, never asking the modem.
        EXPECT_EQ(run.step(3).out, "modem_firmware_device=" + run.recorded("device") +
                                       "\nmodem_firmware_version=" +
                                       (c.confirmed_version.empty() ? "unknown" : c.confirmed_version) +
                                       "\nmodem_firmware_state=" + c.firmware + "\n")
            << run.describe();
        const std::string artifact = c.success             ? new_artifact
                                     : c.firmware == "old" ? old_artifact
                                                           : new_artifact + "_INCONSISTENT";
        EXPECT_EQ(run.step(2).out, artifact + "\n") << run.describe();
        EXPECT_EQ(run.recorded("firmware"), c.firmware) << run.var_lib;
        EXPECT_EQ(run.recorded("confirmed_version"), c.confirmed_version) << run.var_lib;
        EXPECT_EQ(run.record.find("AT+UFWUPD=") != std::string::npos, c.update_sent) << run.describe();
    }
}

// Two modems of one board in one DEVICE list: one deployment updates both, each with its own
// record. When the second fails, the install fails; the first, updated already, forbids the
// rollback, so the device's record is inconsistent rather than naming the previous artifact.
TEST_F(Mender, TwoModemsOfOneBoard)
{
    SKIP_WITHOUT_MENDER();
    for (const TwoModemCase &c : two_modem_cases()) {
        SCOPED_TRACE(c.name);
        Device device;
        Package package;
        package.write(pattern(20'000), targets);
        ASSERT_EQ(device.build_artifact(package), 0);
        device.set_config("DEVICE=\"@TTY@ @TTY2@\"\nFLASHER=" + device.flasher() + "\n");
        const ClientRun run = device.run({"install", "commit", "show-artifact"}, TWO_MODEMS_FIRST,
                                         {"--second", c.second_options});
        ASSERT_EQ(run.steps.size(), 3u);
        EXPECT_EQ(run.step(0).status, c.success ? 0 : 1) << run.describe();
        EXPECT_EQ(run.step(2).out, (c.success ? new_artifact : new_artifact + "_INCONSISTENT") + "\n")
            << run.describe();
        EXPECT_EQ(run.report.at("image_verified"), "1") << run.describe();
        EXPECT_EQ(run.second.report.at("image_verified"), c.success ? "1" : "0") << run.describe();
        EXPECT_EQ(run.recorded("firmware", run.tty), "updated") << run.var_lib;
        EXPECT_EQ(run.recorded("firmware", run.second_tty), c.second_firmware) << run.var_lib;
    }
}

// The modem took the image but never came back (the real 120 s power-on watch; label "slow", run
// by `make check-slow`): which firmware it runs is unknown, so the install fails without a rollback
// and the client marks the artifact inconsistent.
TEST_F(Mender, DISABLED_ModemThatNeverComesBackIsInconsistent)
{
    SKIP_WITHOUT_MENDER();
    make_good_package();
    const ClientRun run = device_.run({"install", "show-artifact"}, {"--no-power-on"});
    ASSERT_EQ(run.steps.size(), 2u);
    EXPECT_EQ(run.step(0).status, 1) << run.describe();
    EXPECT_NE(run.step(0).err.find(logged("Modem did not power back on in time.")), std::string::npos)
        << run.describe();
    EXPECT_NE(run.step(0).err.find(
                  logged_error("modem-firmware: modem-flasher failed (exit status 1) after the whole image "
                               "reached the modem;")),
              std::string::npos)
        << run.describe();
    EXPECT_EQ(run.step(1).out, new_artifact + "_INCONSISTENT\n");
    EXPECT_EQ(run.report.at("image_verified"), "1");
}

} // namespace
} // namespace mf::testing
