// The RAUC modem slot with the real service and client (`rauc service` on a private bus,
// `rauc install`, `rauc status`; Debian's rauc 1.8) against modem-sim: a plain bundle built by
// modem-firmware-bundle with a throwaway key, whose modem-firmware-hook installs the modem slot's
// image, on a system with the noop bootloader and a dummy rootfs slot, inside simulate.sh's private
// mount namespace with everything RAUC touches under a temporary directory (see rauc_run.sh).
// The slot's record (the image hash `rauc status` reports) must change exactly when the modem took
// the update, and a bundle RAUC refuses must not reach the modem.
#include "harness/ota.h"
#include "harness/sim.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

const std::string hook_error = "modem-firmware: ";
const std::string previous_firmware =
    "modem-flasher failed (exit status 1); the modem still runs its previous firmware\n";
const std::string unknown_firmware =
    "modem-flasher failed (exit status 1) after the whole image reached the modem;\n";
// What the status file says of an image installed earlier.
const std::string previous_hash = std::string(64, 'a');
const std::string hook_failed =
    "Failed updating slot modem.0: failed to run slot hook: Child process exited with code 1";

// The hook as the updater component installs it.
std::string installed_hook()
{
    return installed_updater() + "/usr/share/modem-flasher/rauc/modem-firmware-hook";
}

std::string rauc_unavailable_reason()
{
    for (const char *tool : {"/usr/bin/rauc", "/usr/bin/mksquashfs", "/usr/bin/dbus-daemon",
                             "/usr/bin/dbus-send", "/usr/bin/openssl"}) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) +
                   " is not installed (Debian packages rauc, squashfs-tools, dbus-daemon, dbus-bin, openssl)";
        }
    }
    if (::geteuid() != 0) {
        return "rauc mounts bundles through a loop device: needs root";
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
        return "no /dev/loop-control: rauc cannot mount a bundle here";
    }
    if (::access(executable_path("modem-flasher-ota").c_str(), X_OK) != 0) {
        return executable_path("modem-flasher-ota") + " is not built";
    }
    return sim_unavailable_reason();
}

#define SKIP_WITHOUT_RAUC()                                                                                  \
    do {                                                                                                     \
        if (const std::string reason = rauc_unavailable_reason(); !reason.empty()) {                         \
            GTEST_SKIP() << reason;                                                                          \
        }                                                                                                    \
    } while (false)

// `rauc status --detailed --output-format=shell`: the value of KEY_<n> for the slot of class
// `slot_class`, without its quotes; "?" when there is no such slot.
std::string slot_value(const std::string &status, const std::string &slot_class, const std::string &key)
{
    const auto values = parse_report(status);
    for (const auto &[name, value] : values) {
        if (name.rfind("RAUC_SLOT_CLASS_", 0) == 0 && value == "'" + slot_class + "'") {
            const std::string index = name.substr(std::string("RAUC_SLOT_CLASS_").size());
            const auto found = values.find(key + "_" + index);
            if (found == values.end() || found->second.size() < 2) {
                return "?";
            }
            return found->second.substr(1, found->second.size() - 2);
        }
    }
    return "?";
}

// The sha256 of a file, as sha256sum prints it.
std::string sha256_of(const std::string &path)
{
    TempDir scratch;
    run_command({"/bin/sh", "-c", "sha256sum < '" + path + "' | cut -c1-64"}, scratch / "sum");
    std::string sum = read_file(scratch / "sum");
    if (!sum.empty() && sum.back() == '\n') {
        sum.pop_back();
    }
    return sum;
}

// A system as RAUC sees it: system.conf with the modem slot (the fragment this project ships, its
// device pointed at the simulated modem) and a rootfs slot, the keyring, modem-flasher on the
// service's PATH; and the bundles.
class System {
  public:
    // With `second_modem`, a second modem slot, class modem2, on WORK/modem2 (the driver's link to a
    // second modem's tty).
    explicit System(bool second_modem = false)
    {
        link_updater(work_ / "bin");
        write_file(work_ / "rootfs.img", std::string(4096, '\0'));
        fs::copy_file(keys().path("trusted.pem"), work_ / "cert.pem");
        std::string modem_slot = read_file(source_path("ota/rauc/system.conf.modem"));
        const auto device = modem_slot.find("\ndevice=");
        EXPECT_NE(device, std::string::npos);
        if (device != std::string::npos) {
            modem_slot.replace(device + 1, modem_slot.find('\n', device + 1) - device - 1,
                               "device=" + work_ / "modem");
        }
        write_file(
            work_ / "system.conf",
            "[system]\n"
            "compatible=test-board\n"
            "bootloader=noop\n"
            "statusfile=" +
                work_ / "status.raucs" +
                "\n"
                "mountprefix=" +
                work_ / "mnt" +
                "\n\n"
                "[keyring]\n"
                "path=" +
                work_ / "cert.pem" +
                "\n\n"
                "[slot.rootfs.0]\n"
                "device=" +
                work_ / "rootfs.img" +
                "\n"
                "type=raw\n"
                "bootname=A\n\n" +
                modem_slot +
                (second_modem ? "\n[slot.modem2.0]\ndevice=" + work_ / "modem2" + "\ntype=raw\n" : ""));
    }

    // The key the system trusts and one it does not.
    static const TempDir &keys()
    {
        static TempDir dir;
        static const bool made =
            make_signing_key(dir.path(), "trusted") && make_signing_key(dir.path(), "foreign");
        EXPECT_TRUE(made) << "openssl req failed";
        return dir;
    }

    // Builds WORK/NAME from `package` with modem-firmware-bundle and the installed hook (the package
    // checked with the modem-flasher-ota of WORK/bin); its exit status.
    // `classes`: the bundle's slot classes (-s), none: the packer's default.
    int build_bundle(const Package &package, const std::string &name, const std::string &key = "trusted",
                     const std::string &compatible = "test-board",
                     const std::vector<std::string> &classes = {})
    {
        std::vector<std::string> argv{"/usr/bin/env", "PATH=" + work_ / "bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      "/bin/sh",      source_path("ota/rauc/modem-firmware-bundle"),
                                      "-t",           compatible,
                                      "-k",           keys().path(key + ".key"),
                                      "-c",           keys().path(key + ".pem"),
                                      "-x",           installed_hook(),
                                      "-o",           work_ / name};
        for (const std::string &slot_class : classes) {
            argv.insert(argv.end(), {"-s", slot_class});
        }
        argv.push_back(package.dir.path());
        return run_command(argv, work_ / "build.log");
    }

    // The tar archive inside bundle NAME (what the slot's hash is taken of), extracted to WORK/NAME.tar.
    std::string image_hash(const std::string &name)
    {
        const std::string dir = work_ / ("extract-" + name);
        run_command({"/bin/sh", "-c",
                     "unsquashfs -q -n -d '" + dir + "' '" + work_ / name + "' >/dev/null && cat '" + dir +
                         "'/*.tar > '" + work_ / name + ".tar'"});
        return sha256_of(work_ / name + ".tar");
    }

    ClientRun run(const std::vector<std::string> &steps, const std::vector<std::string> &sim_options = {},
                  const std::vector<std::string> &script_options = {})
    {
        return run_driver(work_.path(), "rauc_run.sh", {}, steps, sim_options, script_options);
    }

    // A status file whose modem slot records an image installed earlier (hash previous_hash).
    void record_previous_install()
    {
        write_file(work_ / "status.raucs", "[slot.modem.0]\n"
                                           "bundle.compatible=test-board\n"
                                           "bundle.version=1.0\n"
                                           "status=ok\n"
                                           "sha256=" +
                                               previous_hash +
                                               "\n"
                                               "size=10240\n"
                                               "installed.timestamp=2026-01-01T00:00:00Z\n"
                                               "installed.count=1\n");
    }

    const TempDir &work() const { return work_; }
    std::string build_log() const { return read_file(work_ / "build.log"); }

  private:
    TempDir work_;
};

class Rauc : public ::testing::Test {
  protected:
    void TearDown() override { NoProcessLeft::check(); }

    NoProcessLeft subreaper_;
    System system_;
    Package package_;
};

TEST_F(Rauc, HookInstalledWithTheSlotFragment)
{
    ASSERT_NE(installed_updater(), "") << "cmake --install --component updater failed";
    EXPECT_EQ(read_file(installed_hook()), read_file(source_path("ota/rauc/modem-firmware-hook")));
    EXPECT_EQ(::access(installed_hook().c_str(), X_OK), 0);
    EXPECT_EQ(read_file(installed_updater() + "/usr/share/modem-flasher/rauc/system.conf.modem"),
              read_file(source_path("ota/rauc/system.conf.modem")));
}

// A good bundle: `rauc install` succeeds, modem-flasher's lines are in the service's log, and
// `rauc status` records the image's hash for the modem slot (and nothing for the rootfs slot).
TEST_F(Rauc, GoodBundleUpdatesTheModemAndRecordsItsHash)
{
    SKIP_WITHOUT_RAUC();
    package_.write(pattern(20'000), targets);
    ASSERT_EQ(system_.build_bundle(package_, "good.raucb"), 0) << system_.build_log();
    const std::string hash = system_.image_hash("good.raucb");
    ASSERT_EQ(hash.size(), 64u);
    system_.record_previous_install();
    const ClientRun run = system_.run({"status", "install:good.raucb", "status"});
    ASSERT_EQ(run.steps.size(), 3u);
    EXPECT_EQ(slot_value(run.step(0).out, "modem", "RAUC_SLOT_STATUS_CHECKSUM_SHA256"), previous_hash)
        << run.describe();
    EXPECT_EQ(run.step(1).status, 0) << run.describe();
    EXPECT_NE(run.step(1).out.find("Installing `" + system_.work() / "good.raucb" + "` succeeded"),
              std::string::npos)
        << run.describe();
    // A short transfer: one progress line, at its end (its place among modem-flasher's lines, which
    // come on another pipe, is not fixed).
    const std::size_t started = run.service_log.find(start_message);
    EXPECT_NE(started, std::string::npos) << run.describe();
    EXPECT_NE(run.service_log.find(transmitted + restarted, started), std::string::npos) << run.describe();
    EXPECT_NE(run.service_log.find("Sent 100 % of the image (20000 of 20000 bytes)\n", started),
              std::string::npos)
        << run.describe();
    EXPECT_EQ(run.service_log.find(hook_error), std::string::npos) << run.describe();
    EXPECT_EQ(slot_value(run.step(2).out, "modem", "RAUC_SLOT_STATUS_CHECKSUM_SHA256"), hash)
        << run.describe();
    EXPECT_EQ(slot_value(run.step(2).out, "modem", "RAUC_SLOT_STATUS_STATUS"), "ok");
    EXPECT_EQ(slot_value(run.step(2).out, "modem", "RAUC_SLOT_STATUS_INSTALLED_COUNT"), "2");
    EXPECT_EQ(slot_value(run.step(2).out, "rootfs", "RAUC_SLOT_STATUS_CHECKSUM_SHA256"), "");
    EXPECT_EQ(run.record.substr(0, dialogue(package_).size()), dialogue(package_));
    EXPECT_EQ(run.report.at("image_verified"), "1");
    EXPECT_EQ(run.report.at("restarted"), "1");
}

// modem-flasher failing: `rauc install` fails, the service's log holds the updater's message and the
// hook's verdict, and the slot's record still names the image installed before.
TEST_F(Rauc, FailedUpdatesLeaveTheSlotsRecord)
{
    SKIP_WITHOUT_RAUC();
    for (const FailedUpdate &c : failed_updates()) {
        SCOPED_TRACE(c.name);
        const std::string &verdict = c.firmware_unknown ? unknown_firmware : previous_firmware;
        System system;
        Package package;
        package.write(pattern(20'000), c.targets);
        ASSERT_EQ(system.build_bundle(package, "bundle.raucb"), 0) << system.build_log();
        system.record_previous_install();
        const ClientRun run = system.run({"install:bundle.raucb", "status"}, c.sim_options);
        ASSERT_EQ(run.steps.size(), 2u);
        EXPECT_EQ(run.step(0).status, 1) << run.describe();
        EXPECT_NE(run.step(0).out.find(hook_failed), std::string::npos) << run.describe();
        EXPECT_NE(run.service_log.find(c.flasher_message + "\n" + hook_error + verdict), std::string::npos)
            << run.describe();
        EXPECT_EQ(slot_value(run.step(1).out, "modem", "RAUC_SLOT_STATUS_CHECKSUM_SHA256"), previous_hash)
            << run.describe();
        EXPECT_EQ(slot_value(run.step(1).out, "modem", "RAUC_SLOT_STATUS_INSTALLED_COUNT"), "1");
        EXPECT_NE(run.report.count("restarted") ? run.report.at("restarted") : "", "1");
        EXPECT_EQ(run.record.find("AT+UFWUPD=") != std::string::npos, c.update_started) << run.describe();
    }
}

// Who else holds the tty decides: anybody but ModemManager, or a ModemManager that does not keep
// off the modem, and the install fails with the reason in the service's log, the slot's record
// unchanged and no update command sent.
TEST_F(Rauc, PortHoldersDecideTheUpdate)
{
    SKIP_WITHOUT_RAUC();
    for (const PortHolderCase &c : port_holder_cases()) {
        SCOPED_TRACE(c.name);
        System system;
        Package package;
        package.write(pattern(20'000), targets);
        ASSERT_EQ(system.build_bundle(package, "bundle.raucb"), 0) << system.build_log();
        const std::string hash = system.image_hash("bundle.raucb");
        system.record_previous_install();
        std::vector<std::string> steps = c.steps;
        steps.insert(steps.end(), {"install:bundle.raucb", "status"});
        const ClientRun run = system.run(steps);
        EXPECT_EQ(run.step(c.steps.size()).status, c.updated ? 0 : 1) << run.describe();
        EXPECT_EQ(slot_value(run.step(c.steps.size() + 1).out, "modem", "RAUC_SLOT_STATUS_CHECKSUM_SHA256"),
                  c.updated ? hash : previous_hash)
            << run.describe();
        EXPECT_EQ(run.record.find("AT+UFWUPD=") != std::string::npos, c.updated) << run.describe();
        if (!c.logged.empty()) {
            EXPECT_NE(run.service_log.find(c.logged), std::string::npos) << run.describe();
        }
        if (!c.updated) {
            EXPECT_NE(run.service_log.find(c.reason), std::string::npos) << run.describe();
        }
        if (!c.flasher_ran) {
            EXPECT_EQ(run.record, "") << run.describe();
        }
    }
}

// The RAUC service's own process stopped: the hook's modem-flasher-ota sees it gone and cancels
// the update on the modem, or, once the modem has the image, records that what it runs is unknown.
TEST_F(Rauc, StoppedServiceLeavesNoUpdateUnseen)
{
    SKIP_WITHOUT_RAUC();
    for (const ClientStop &c : client_stops()) {
        SCOPED_TRACE(c.name);
        System system;
        Package package;
        package.write(pattern(CLIENT_STOP_IMAGE_SIZE), targets);
        ASSERT_EQ(system.build_bundle(package, "bundle.raucb"), 0) << system.build_log();
        const ClientRun run =
            system.run({"install-kill-service:" + c.signal_when + ":bundle.raucb"}, c.sim_options);
        ASSERT_EQ(run.steps.size(), 1u);
        EXPECT_EQ(run.step(0).err.find("still runs 30 s after"), std::string::npos) << run.describe();
        EXPECT_EQ(run.report.at("cancel_seen"), c.cancelled ? "1" : "0") << run.describe();
        EXPECT_EQ(run.report.at("image_verified"), c.cancelled ? "0" : "1") << run.describe();
        EXPECT_EQ(run.recorded("firmware"), c.firmware) << run.var_lib << run.describe();
    }
}

// What modem-flasher's result makes of the install: rauc's status, the slot's record (the image's
// hash only on success) and the modem's record.
TEST_F(Rauc, OutcomesDecideTheInstallAndTheRecord)
{
    SKIP_WITHOUT_RAUC();
    for (const OutcomeCase &c : outcome_cases()) {
        SCOPED_TRACE(c.name);
        System system;
        Package package;
        package.write(pattern(20'000), targets);
        if (c.version) {
            write_file(package.dir / "version", OUTCOME_VERSION + "\n");
        }
        ASSERT_EQ(system.build_bundle(package, "bundle.raucb"), 0) << system.build_log();
        const std::string hash = system.image_hash("bundle.raucb");
        system.record_previous_install();
        const ClientRun run = system.run({"install:bundle.raucb", "status"}, c.sim_options);
        ASSERT_EQ(run.steps.size(), 2u);
        EXPECT_EQ(run.step(0).status, c.success ? 0 : 1) << run.describe();
        EXPECT_EQ(slot_value(run.step(1).out, "modem", "RAUC_SLOT_STATUS_CHECKSUM_SHA256"),
                  c.success ? hash : previous_hash)
            << run.describe();
        EXPECT_EQ(run.recorded("firmware"), c.firmware) << run.var_lib;
        EXPECT_EQ(run.recorded("confirmed_version"), c.confirmed_version) << run.var_lib;
        EXPECT_EQ(run.record.find("AT+UFWUPD=") != std::string::npos, c.update_sent) << run.describe();
    }
}

// Two modems of one board, a slot class each, one bundle with an image for each class: one install
// updates both, each with its own record. When the second fails, the install fails; the records say
// what each modem runs.
TEST_F(Rauc, TwoModemsOfOneBoard)
{
    SKIP_WITHOUT_RAUC();
    for (const TwoModemCase &c : two_modem_cases()) {
        SCOPED_TRACE(c.name);
        System system(true);
        Package package;
        package.write(pattern(20'000), targets);
        ASSERT_EQ(system.build_bundle(package, "bundle.raucb", "trusted", "test-board", {"modem", "modem2"}),
                  0)
            << system.build_log();
        const std::string hash = system.image_hash("bundle.raucb");
        const ClientRun run = system.run({"install:bundle.raucb", "status"}, {"--usb", "cdc-acm"},
                                         {"--second", c.second_options});
        ASSERT_EQ(run.steps.size(), 2u);
        EXPECT_EQ(run.step(0).status, c.success ? 0 : 1) << run.describe();
        EXPECT_EQ(run.report.at("image_verified"), "1") << run.describe();
        EXPECT_EQ(run.second.report.at("image_verified"), c.success ? "1" : "0") << run.describe();
        EXPECT_EQ(run.recorded("firmware", system.work() / "modem"), "updated") << run.var_lib;
        EXPECT_EQ(run.recorded("firmware", system.work() / "modem2"), c.second_firmware) << run.var_lib;
        EXPECT_EQ(slot_value(run.step(1).out, "modem2", "RAUC_SLOT_STATUS_CHECKSUM_SHA256"),
                  c.success ? hash : "")
            << run.describe();
        // RAUC records each slot whose hook succeeded, also in an install that failed after it: the
        // first modem's record names the new image, as the modem runs it.
        EXPECT_EQ(slot_value(run.step(1).out, "modem", "RAUC_SLOT_STATUS_CHECKSUM_SHA256"), hash)
            << run.describe();
    }
}

// Bundles RAUC must refuse: unsigned, signed with a key the system does not trust, changed after
// signing, or for another system. Not a byte reaches the modem and the slot's record stays empty.
TEST_F(Rauc, RefusedBundlesNeverReachTheModem)
{
    SKIP_WITHOUT_RAUC();
    package_.write(pattern(20'000), targets);
    ASSERT_EQ(system_.build_bundle(package_, "good.raucb"), 0) << system_.build_log();
    ASSERT_EQ(system_.build_bundle(package_, "foreign.raucb", "foreign"), 0) << system_.build_log();
    ASSERT_EQ(system_.build_bundle(package_, "other-system.raucb", "trusted", "other-board"), 0)
        << system_.build_log();
    // Unsigned: the squashfs alone, without the signature RAUC appends. Changed: one byte of the
    // squashfs flipped (the signature still covers the original).
    const std::string work = system_.work().path();
    ASSERT_EQ(run_command(
                  {"/bin/sh", "-c",
                   "cd '" + work +
                       "' && unsquashfs -q -n -d unsigned-content good.raucb >/dev/null && "
                       "mksquashfs unsigned-content unsigned.raucb -quiet -all-root -noappend >/dev/null && "
                       "cp good.raucb changed.raucb && "
                       "printf '\\377' | dd of=changed.raucb bs=1 seek=2000 conv=notrunc 2>/dev/null"}),
              0);
    struct Case {
        const char *name;
        std::string file;
        std::string reason; // rauc install's LastError
    };
    const std::vector<Case> cases = {
        {"unsigned", "unsigned.raucb", "LastError: Invalid bundle format: Signature size is 0"},
        {"signed with an untrusted key", "foreign.raucb", "LastError: signature verification failed"},
        {"changed after signing", "changed.raucb", "LastError: signature verification failed"},
        {"for another system", "other-system.raucb",
         "LastError: Installation error: Compatible mismatch: Expected 'test-board' but bundle manifest has "
         "'other-board'"},
    };
    std::vector<std::string> steps;
    for (const Case &c : cases) {
        steps.push_back("install:" + c.file);
    }
    steps.push_back("status");
    const ClientRun run = system_.run(steps);
    ASSERT_EQ(run.steps.size(), cases.size() + 1);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        EXPECT_EQ(run.step(n).status, 1) << run.describe();
        EXPECT_NE(run.step(n).out.find(cases[n].reason), std::string::npos) << run.describe();
        EXPECT_NE(run.step(n).err.find("Installing `" + work + "/" + cases[n].file + "` failed"),
                  std::string::npos)
            << run.describe();
    }
    // The hook never ran.
    EXPECT_EQ(run.service_log.find("slot hook"), std::string::npos) << run.describe();
    EXPECT_EQ(slot_value(run.step(cases.size()).out, "modem", "RAUC_SLOT_STATUS_CHECKSUM_SHA256"), "")
        << run.describe();
    EXPECT_EQ(run.record, "");
}

} // namespace
} // namespace mf::testing
