// SWUpdate's "modem-firmware" Lua image handler with the real client (`swupdate -i`, Debian's
// build: signed images only, hardware compatibility checked) against modem-sim: a .swu built by
// modem-firmware-swu with a throwaway key, checked with -k and -H, inside simulate.sh's private
// mount namespace with everything SWUpdate touches under a temporary directory (see
// swupdate_run.sh). swupdate's exit status must be the update's verdict, and an image SWUpdate
// refuses must not reach the modem.
#include "harness/ota.h"
#include "harness/sim.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <vector>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

// How SWUpdate logs the handler's lines: swupdate.info() on standard output, swupdate.error() on
// standard error.
const std::string info = "[INFO ] : SWUPDATE running :  [notify_helper] : ";
const std::string error = "ERROR : modem-firmware: ";
const std::string previous_firmware =
    "modem-flasher failed (exit status 1); the modem still runs its previous firmware";
const std::string unknown_firmware =
    "modem-flasher failed (exit status 1) after the whole image reached the modem;\n";

// The handler module as the updater component installs it, on Lua's path for SWUpdate.
std::string handler_dir()
{
    return installed_updater() + "/usr/share/lua/5.3";
}

// An example file for the board, as the updater component installs it.
std::string example(const std::string &name)
{
    return installed_updater() + "/usr/share/doc/modem-flasher/examples/swupdate/" + name;
}

std::string swupdate_unavailable_reason()
{
    for (const char *tool : {"/usr/bin/swupdate", "/usr/bin/openssl", "/usr/bin/cpio"}) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) + " is not installed (Debian packages swupdate, openssl, cpio)";
        }
    }
    if (::access(executable_path("modem-flasher-ota").c_str(), X_OK) != 0) {
        return executable_path("modem-flasher-ota") + " is not built";
    }
    return sim_unavailable_reason();
}

// Ends the test as skipped when swupdate's IPC client cut every run short (see Board::run): the
// handler was not judged.
#define SKIP_IF_INCONCLUSIVE(board)                                                                          \
    do {                                                                                                     \
        if ((board).inconclusive) {                                                                          \
            GTEST_SKIP() << "swupdate's IPC client ended every run before the installer was done (a flaw "   \
                            "of Debian's swupdate 2022.12, frequent on a loaded machine; docs/ota.md)";      \
        }                                                                                                    \
    } while (false)

#define SKIP_WITHOUT_SWUPDATE()                                                                              \
    do {                                                                                                     \
        if (const std::string reason = swupdate_unavailable_reason(); !reason.empty()) {                     \
            GTEST_SKIP() << reason;                                                                          \
        }                                                                                                    \
    } while (false)

// A run that swupdate's IPC client ended before the installer was done, or whose success it
// missed (see Board::run): status 1 with no error at all, and the installer's "successful".
bool cut_short_by_the_client(const Step &step)
{
    return step.status == 1 &&
           step.out.find("[endupdate] : SWUpdate was successful !") != std::string::npos &&
           step.err.find("ERROR") == std::string::npos;
}

// A board as SWUpdate sees it: the configuration, the certificate it trusts, the system's
// swupdate_handlers.lua requiring the handler, modem-flasher on the PATH; and the images.
class Board {
  public:
    Board()
    {
        fs::create_directories(work_ / "lua");
        link_updater(work_ / "bin");
        // The board's files as the examples show them.
        for (const char *name : {"swupdate.cfg", "swupdate-versions.cfg"}) {
            fs::copy_file(example(name), work_ / name);
        }
        fs::copy_file(example("swupdate_handlers.lua"), work_ / "lua/swupdate_handlers.lua");
        fs::copy_file(keys().path("trusted.pem"), work_ / "cert.pem");
    }

    // The key the board trusts and one it does not.
    static const TempDir &keys()
    {
        static TempDir dir;
        static const bool made =
            make_signing_key(dir.path(), "trusted") && make_signing_key(dir.path(), "foreign");
        EXPECT_TRUE(made) << "openssl req failed";
        return dir;
    }

    // Builds WORK/NAME from `package` with modem-firmware-swu, which checks the package with the
    // modem-flasher-ota of WORK/bin; its exit status.
    // `modems`: the device of each image, WORK/modem (the driver's link to the modem's tty) and, for a
    // second modem, WORK/modem2.
    int build_image(const Package &package, const std::string &name = "image.swu",
                    const std::string &hardware = "test-board:1.0", const std::string &key = "trusted",
                    int modems = 1)
    {
        std::vector<std::string> argv{"/usr/bin/env", "PATH=" + work_ / "bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                      "/bin/sh",      source_path("ota/swupdate/modem-firmware-swu"),
                                      "-H",           hardware};
        for (int n = 1; n <= modems; ++n) {
            argv.insert(argv.end(), {"-d", work_ / (n == 1 ? "modem" : "modem" + std::to_string(n))});
        }
        argv.insert(argv.end(), {"-k", keys().path(key + ".key"), "-c", keys().path(key + ".pem"), "-o",
                                 work_ / name, package.dir.path()});
        return run_command(argv, work_ / "build.log");
    }

    // Rewrites WORK/NAME with `edit` (a shell command) run where its files are unpacked: sw-description,
    // sw-description.sig and the package archive *.tar. The archive keeps its order.
    bool repack(const std::string &name, const std::string &edit)
    {
        const std::string dir = work_ / ("unpacked-" + name);
        fs::create_directories(dir);
        const std::string script =
            "set -e; cd '" + dir + "'; cpio -i --quiet < '" + work_ / name + "'; " + edit +
            "; { echo sw-description; if [ -e sw-description.sig ]; then echo sw-description.sig; fi;"
            " ls *.tar; } | cpio -o -H crc --quiet > '" +
            work_ / name + "'";
        return run_command({"/bin/sh", "-c", script}, work_ / "repack.log") == 0;
    }

    // Runs `steps` against a fresh modem-sim. Debian's swupdate 2022.12 has a race in its IPC client
    // (`swupdate -i` and swupdate-client alike): now and then, more often on a loaded machine, it
    // ends the run with exit status 1 while the installer is still at work, printing "SWUpdate was
    // successful !" and no error (seen with a handler that only waits 0.3 s), or after the installer
    // printed "SWUPDATE successful !". Such a run says
    // nothing about the handler, so it is run again on a fresh modem, a few times at most; a run
    // still cut short then is marked with `inconclusive`.
    ClientRun run(const std::vector<std::string> &steps, const std::vector<std::string> &sim_options = {},
                  const std::vector<std::string> &script_options = {})
    {
        ClientRun run;
        for (int attempt = 0; attempt < 6; ++attempt) {
            run = run_driver(work_.path(), "swupdate_run.sh", {handler_dir()}, steps, sim_options,
                             script_options);
            inconclusive = std::any_of(run.steps.begin(), run.steps.end(), cut_short_by_the_client);
            if (!inconclusive) {
                break;
            }
            std::cerr << "swupdate's IPC client ended the run early; running it again\n";
        }
        return run;
    }

    // The last run() was cut short by swupdate's IPC client every time.
    bool inconclusive = false;

    std::string build_log() const { return read_file(work_ / "build.log"); }
    const TempDir &work() const { return work_; }

  private:
    TempDir work_;
};

class Swupdate : public ::testing::Test {
  protected:
    void SetUp() override { tmp_before_ = swupdate_files_in_tmp(); }
    void TearDown() override
    {
        // SWUpdate kept to its TMPDIR, and left no process (modem-flasher included) behind.
        EXPECT_EQ(swupdate_files_in_tmp(), tmp_before_);
        NoProcessLeft::check();
    }

    // What SWUpdate would leave in /tmp without its TMPDIR: its sockets and extracted files.
    static std::string swupdate_files_in_tmp()
    {
        std::string found;
        for (const char *name : {"sockinstctrl", "swupdateprog", "sw-description", "datadst", "scripts"}) {
            if (fs::exists(std::string("/tmp/") + name)) {
                found += std::string(name) + "\n";
            }
        }
        return found;
    }

    NoProcessLeft subreaper_;
    Board board_;
    Package package_;
    std::string tmp_before_;
};

TEST_F(Swupdate, HandlerInstalledOnLuasPath)
{
    ASSERT_NE(installed_updater(), "") << "cmake --install --component updater failed";
    EXPECT_EQ(read_file(handler_dir() + "/swupdate_modem_firmware.lua"),
              read_file(source_path("ota/swupdate/swupdate_modem_firmware.lua")));
}

// A good package: swupdate exits 0 and logs each of modem-flasher's lines as information.
TEST_F(Swupdate, GoodPackageUpdatesTheModem)
{
    SKIP_WITHOUT_SWUPDATE();
    package_.write(pattern(20'000), targets);
    ASSERT_EQ(board_.build_image(package_), 0) << board_.build_log();
    const ClientRun run = board_.run({"install:image.swu"});
    SKIP_IF_INCONCLUSIVE(board_);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.step(0).status, 0) << run.describe();
    for (const char *line : {"Start transmission of firmware file. This will take some time.",
                             "Firmware transmission successfull.", "Wait for wwan modem to power off",
                             "Modem was successfully restarted"}) {
        EXPECT_NE(run.step(0).out.find(info + line + "\n"), std::string::npos) << line << "\n"
                                                                               << run.describe();
    }
    EXPECT_EQ(run.step(0).err.find(error), std::string::npos) << run.describe();
    EXPECT_EQ(run.record.substr(0, dialogue(package_).size()), dialogue(package_));
    EXPECT_EQ(run.report.at("image_verified"), "1");
    EXPECT_EQ(run.report.at("image_size"), "20000");
    EXPECT_EQ(run.report.at("restarted"), "1");
}

// modem-flasher failing: swupdate fails with the updater's message in its log as information and
// the handler's verdict, with what the modem runs now, as an error.
TEST_F(Swupdate, FailedUpdatesFailTheInstall)
{
    SKIP_WITHOUT_SWUPDATE();
    for (const FailedUpdate &c : failed_updates()) {
        SCOPED_TRACE(c.name);
        const std::string &verdict = c.firmware_unknown ? unknown_firmware : previous_firmware;
        Board board;
        Package package;
        package.write(pattern(20'000), c.targets);
        ASSERT_EQ(board.build_image(package), 0) << board.build_log();
        const ClientRun run = board.run({"install:image.swu"}, c.sim_options);
        SKIP_IF_INCONCLUSIVE(board);
        ASSERT_EQ(run.steps.size(), 1u);
        EXPECT_EQ(run.step(0).status, 1) << run.describe();
        EXPECT_NE(run.step(0).out.find(info + c.flasher_message + "\n"), std::string::npos) << run.describe();
        EXPECT_NE(run.step(0).err.find(error + verdict), std::string::npos) << run.describe();
        EXPECT_EQ(run.step(0).out.find("SWUPDATE successful"), std::string::npos) << run.describe();
        EXPECT_NE(run.report.count("restarted") ? run.report.at("restarted") : "", "1");
        EXPECT_EQ(run.record.find("AT+UFWUPD=") != std::string::npos, c.update_started) << run.describe();
    }
}

// Who else holds the tty decides: anybody but ModemManager, or a ModemManager that does not keep
// off the modem, and the install fails with the reason as an error, no update command sent.
TEST_F(Swupdate, PortHoldersDecideTheUpdate)
{
    SKIP_WITHOUT_SWUPDATE();
    for (const PortHolderCase &c : port_holder_cases()) {
        SCOPED_TRACE(c.name);
        Board board;
        Package package;
        package.write(pattern(20'000), targets);
        ASSERT_EQ(board.build_image(package), 0) << board.build_log();
        std::vector<std::string> steps = c.steps;
        steps.push_back("install:image.swu");
        const ClientRun run = board.run(steps);
        SKIP_IF_INCONCLUSIVE(board);
        const Step &install = run.step(c.steps.size());
        EXPECT_EQ(install.status, c.updated ? 0 : 1) << run.describe();
        EXPECT_EQ(run.record.find("AT+UFWUPD=") != std::string::npos, c.updated) << run.describe();
        if (!c.logged.empty()) {
            EXPECT_NE((install.out + install.err).find(c.logged), std::string::npos) << run.describe();
        }
        if (!c.updated) {
            EXPECT_NE(install.err.find(c.reason), std::string::npos) << run.describe();
        }
        if (!c.flasher_ran) {
            EXPECT_EQ(run.record, "") << run.describe();
        }
    }
}

// swupdate's own process stopped: modem-flasher-ota, which has its end as parent-death signal,
// cancels the update on the modem, or, once the modem has the image, records that what it runs is
// unknown.
TEST_F(Swupdate, StoppedClientLeavesNoUpdateUnseen)
{
    SKIP_WITHOUT_SWUPDATE();
    for (const ClientStop &c : client_stops()) {
        SCOPED_TRACE(c.name);
        Board board;
        Package package;
        package.write(pattern(CLIENT_STOP_IMAGE_SIZE), targets);
        ASSERT_EQ(board.build_image(package), 0) << board.build_log();
        const ClientRun run = board.run({"install-kill:" + c.signal_when + ":image.swu"}, c.sim_options);
        ASSERT_EQ(run.steps.size(), 1u);
        EXPECT_EQ(run.step(0).err.find("still runs 30 s after"), std::string::npos) << run.describe();
        EXPECT_EQ(run.report.at("cancel_seen"), c.cancelled ? "1" : "0") << run.describe();
        EXPECT_EQ(run.report.at("image_verified"), c.cancelled ? "0" : "1") << run.describe();
        EXPECT_EQ(run.recorded("firmware"), c.firmware) << run.var_lib << run.describe();
    }
}

// The transfer's progress reaches SWUpdate's progress interface: after SWUpdate's own copy of the
// image, swupdate-progress shows the modem's share rising while the image goes to the modem.
TEST_F(Swupdate, ProgressOfTheTransferReachesSwupdateProgress)
{
    SKIP_WITHOUT_SWUPDATE();
    package_.write(pattern(40'000), targets);
    ASSERT_EQ(board_.build_image(package_), 0) << board_.build_log();
    // At 19200 baud the image takes about 20 s: a progress line a second. swupdate-progress, started
    // beside swupdate, now and then connects only once the image's step is over, on a loaded machine:
    // it then shows no line of that step at all ("1 of 1"), and the run says nothing of the handler;
    // it is run again, a few times at most.
    ClientRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = board_.run({"install-progress:image.swu"}, {"--baud", "19200"});
        if (board_.inconclusive || run.steps.empty() ||
            run.step(0).observed.find(" 1 of 1 ") != std::string::npos) {
            break;
        }
    }
    SKIP_IF_INCONCLUSIVE(board_);
    if (!run.steps.empty() && run.step(0).observed.find(" 1 of 1 ") == std::string::npos) {
        GTEST_SKIP() << "swupdate-progress connected only after the image's step, three times";
    }
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.step(0).status, 0) << run.describe();
    // swupdate-progress redraws one line: "[ ==--- ] 1 of 1 NN% (image), ...".
    std::vector<int> percents;
    const std::string &shown = run.step(0).observed;
    for (std::size_t at = shown.find(" of 1 "); at != std::string::npos; at = shown.find(" of 1 ", at + 1)) {
        const std::size_t digits = at + 6;
        const std::size_t sign = shown.find('%', digits);
        if (sign != std::string::npos && sign > digits && sign - digits <= 3) {
            percents.push_back(std::stoi(shown.substr(digits, sign - digits)));
        }
    }
    // SWUpdate's copy reaches 100 %; the handler's values then rise again while the modem takes the
    // image.
    const auto copied = std::find(percents.begin(), percents.end(), 100);
    ASSERT_NE(copied, percents.end()) << shown;
    std::vector<int> after(copied + 1, percents.end());
    std::vector<int> rising;
    for (const int value : after) {
        if (value > 0 && value < 100 && (rising.empty() || value > rising.back())) {
            rising.push_back(value);
        }
    }
    EXPECT_GE(rising.size(), 3u) << shown;
    EXPECT_NE(std::find(after.begin(), after.end(), 100), after.end()) << shown;
}

// The handler stages one copy of the package, unpacked as SWUpdate streams the image (no copy of
// the archive, none by SWUpdate), and removes the staging directories a stopped run left behind.
TEST_F(Swupdate, StagingCostsOneCopy)
{
    SKIP_WITHOUT_SWUPDATE();
    const std::size_t size = 400'000;
    package_.write(pattern(size), targets);
    ASSERT_EQ(board_.build_image(package_), 0) << board_.build_log();
    const ClientRun run = board_.run({"stale-staging", "install-watch-tmp:image.swu", "list-tmp"});
    SKIP_IF_INCONCLUSIVE(board_);
    ASSERT_EQ(run.steps.size(), 3u);
    EXPECT_EQ(run.step(1).status, 0) << run.describe();
    const std::size_t peak = std::stoull("0" + run.step(1).observed);
    EXPECT_GT(peak, size) << "TMPDIR never held the package";
    EXPECT_LT(peak, size + size / 4) << "more than one copy staged";
    // The directory of a SWUpdate that is gone is removed; one of a live process is not its to take.
    EXPECT_EQ(run.step(2).out.find("modem-firmware.999999999."), std::string::npos) << run.step(2).out;
    EXPECT_NE(run.step(2).out.find("modem-firmware.1.GhIjKl\n"), std::string::npos) << run.step(2).out;
}

// A TMPDIR too small for the package: the handler says so, and nothing reaches the modem.
TEST_F(Swupdate, FullTmpdirIsReportedAsSuch)
{
    SKIP_WITHOUT_SWUPDATE();
    package_.write(pattern(400'000), targets);
    ASSERT_EQ(board_.build_image(package_), 0) << board_.build_log();
    const ClientRun run = board_.run({"small-tmp", "install:image.swu"});
    SKIP_IF_INCONCLUSIVE(board_);
    ASSERT_EQ(run.steps.size(), 2u);
    ASSERT_EQ(run.step(0).status, 0) << run.describe();
    EXPECT_EQ(run.step(1).status, 1) << run.describe();
    EXPECT_NE(run.step(1).err.find(error + "cannot unpack the image "), std::string::npos) << run.describe();
    EXPECT_NE(run.step(1).err.find("No space left on device"), std::string::npos) << run.describe();
    EXPECT_EQ(run.record, "");
}

// SWUpdate's log functions take a printf format: a process named with conversions is shown by its
// name all the same, as the holder of the port.
TEST_F(Swupdate, PortHolderNamedLikeAFormatIsShownAsItIs)
{
    SKIP_WITHOUT_SWUPDATE();
    package_.write(pattern(20'000), targets);
    ASSERT_EQ(board_.build_image(package_), 0) << board_.build_log();
    const ClientRun run = board_.run({"hold-port-as:%s%s%s%n%s", "install:image.swu"});
    SKIP_IF_INCONCLUSIVE(board_);
    ASSERT_EQ(run.steps.size(), 2u);
    EXPECT_EQ(run.step(1).status, 1) << run.describe();
    EXPECT_NE(run.step(1).err.find(error + "%s%s%s%n%s (pid "), std::string::npos) << run.describe();
    EXPECT_EQ(run.record, "");
}

// What modem-flasher's result makes of the install: swupdate's status and the modem's record. A
// confirmed version goes into the versions list, so the same image installed again is skipped
// (install-if-different) and nothing more reaches the modem.
TEST_F(Swupdate, OutcomesDecideTheInstallAndTheRecord)
{
    SKIP_WITHOUT_SWUPDATE();
    for (const OutcomeCase &c : outcome_cases()) {
        SCOPED_TRACE(c.name);
        Board board;
        Package package;
        package.write(pattern(20'000), targets);
        if (c.version) {
            write_file(package.dir / "version", OUTCOME_VERSION + "\n");
        }
        ASSERT_EQ(board.build_image(package), 0) << board.build_log();
        // A version the modem showed is listed: then the same image once more.
        const bool listed = !c.confirmed_version.empty();
        std::vector<std::string> steps{"install:image.swu"};
        if (listed) {
            steps.push_back("install:image.swu");
        }
        const ClientRun run = board.run(steps, c.sim_options);
        SKIP_IF_INCONCLUSIVE(board);
        ASSERT_EQ(run.steps.size(), steps.size());
        EXPECT_EQ(run.step(0).status, c.success ? 0 : 1) << run.describe();
        EXPECT_EQ(run.recorded("firmware"), c.firmware) << run.var_lib;
        EXPECT_EQ(run.recorded("confirmed_version"), c.confirmed_version) << run.var_lib;
        EXPECT_EQ(run.var_lib.find("name = \"modem-firmware\"; version = \"" + OUTCOME_VERSION + "\";") !=
                      std::string::npos,
                  listed)
            << run.var_lib;
        if (listed) {
            // The second install was skipped: one update command in all, or none.
            EXPECT_EQ(run.step(1).status, 0) << run.describe();
            std::size_t commands = 0;
            for (std::size_t at = run.record.find("AT+UFWUPD="); at != std::string::npos;
                 at = run.record.find("AT+UFWUPD=", at + 1)) {
                ++commands;
            }
            EXPECT_EQ(commands, c.update_sent ? 1u : 0u) << run.describe();
        } else {
            EXPECT_EQ(run.record.find("AT+UFWUPD=") != std::string::npos, c.update_sent) << run.describe();
        }
    }
}

// Two modems of one board, an image each in one .swu: one install updates both, each with its own
// record. When the second fails, the install fails, and the records say what each runs.
TEST_F(Swupdate, TwoModemsOfOneBoard)
{
    SKIP_WITHOUT_SWUPDATE();
    for (const TwoModemCase &c : two_modem_cases()) {
        SCOPED_TRACE(c.name);
        Board board;
        Package package;
        package.write(pattern(20'000), targets);
        ASSERT_EQ(board.build_image(package, "image.swu", "test-board:1.0", "trusted", 2), 0)
            << board.build_log();
        const ClientRun run =
            board.run({"install:image.swu"}, TWO_MODEMS_FIRST, {"--second", c.second_options});
        SKIP_IF_INCONCLUSIVE(board);
        ASSERT_EQ(run.steps.size(), 1u);
        EXPECT_EQ(run.step(0).status, c.success ? 0 : 1) << run.describe();
        EXPECT_EQ(run.report.at("image_verified"), "1") << run.describe();
        EXPECT_EQ(run.second.report.at("image_verified"), c.success ? "1" : "0") << run.describe();
        EXPECT_EQ(run.recorded("firmware", board.work() / "modem"), "updated") << run.var_lib;
        EXPECT_EQ(run.recorded("firmware", board.work() / "modem2"), c.second_firmware) << run.var_lib;
    }
}

// Images SWUpdate must refuse: changed after signing, signed by a key the board does not trust,
// unsigned, or made for other hardware. Not a byte reaches the modem.
TEST_F(Swupdate, RefusedImagesNeverReachTheModem)
{
    SKIP_WITHOUT_SWUPDATE();
    package_.write(pattern(20'000), targets);
    struct Case {
        const char *name;
        std::string file;
        std::string reason; // SWUpdate's error
        // The handler's error, for an image it streams: SWUpdate checks the hash as it passes.
        std::string handler = "";
    };
    const std::vector<Case> cases = {
        {"package changed after signing", "changed-package.swu", "ERROR : HASH mismatch",
         error + "the image " + fs::path(package_.dir.path()).filename().string() +
             ".tar did not arrive whole (SWUpdate's check or copy of it failed); nothing was sent to the "
             "modem"},
        {"sw-description changed after signing", "changed-description.swu",
         "ERROR : Signature verification failed"},
        {"signed with an untrusted key", "foreign.swu", "ERROR : Authentication of all signatures failed"},
        {"unsigned", "unsigned.swu", "Image invalid or corrupted. Not installing"},
        {"for another board", "other-board.swu", "ERROR : HW compatibility not found"},
        {"for another revision", "other-revision.swu", "ERROR : SW not compatible with hardware"},
    };
    for (const Case &c : cases) {
        const bool foreign = c.file == "foreign.swu";
        const std::string hardware = c.file == "other-board.swu"      ? "other-board:1.0"
                                     : c.file == "other-revision.swu" ? "test-board:2.0"
                                                                      : "test-board:1.0";
        ASSERT_EQ(board_.build_image(package_, c.file, hardware, foreign ? "foreign" : "trusted"), 0)
            << c.name << "\n"
            << board_.build_log();
    }
    // The firmware inside the archive changed by one byte; a new device path in sw-description; the
    // signature left out.
    ASSERT_TRUE(board_.repack("changed-package.swu", "f=$(ls *.tar); printf x | dd of=\"$f\" bs=1 seek=1000 "
                                                     "conv=notrunc 2>/dev/null"));
    ASSERT_TRUE(board_.repack("changed-description.swu",
                              "sed -i 's|device = \"|device = \"/dev/ttyS0|' sw-description"));
    ASSERT_TRUE(board_.repack("unsigned.swu", "rm sw-description.sig"));
    std::vector<std::string> steps;
    for (const Case &c : cases) {
        steps.push_back("install:" + c.file);
    }
    const ClientRun run = board_.run(steps);
    ASSERT_EQ(run.steps.size(), cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        EXPECT_EQ(run.step(n).status, 1) << run.describe();
        EXPECT_NE(run.step(n).err.find(cases[n].reason), std::string::npos) << run.describe();
        // The handler never ran, or refused the image.
        EXPECT_EQ(run.step(n).out.find(info), std::string::npos) << run.describe();
        if (cases[n].handler.empty()) {
            EXPECT_EQ(run.step(n).err.find(error), std::string::npos) << run.describe();
        } else {
            EXPECT_NE(run.step(n).err.find(cases[n].handler), std::string::npos) << run.describe();
        }
    }
    EXPECT_EQ(run.record, "");
}

// swupdate stopped with SIGTERM during the transfer (as `systemctl stop swupdate` does: only the
// main process gets it): modem-flasher, which the handler started with SIGTERM as its parent-death
// signal, cancels the update on the modem. (The stop can reach modem-flasher twice at once; counted
// as a second request, it used to cut the cancel sequence short now and then.)
TEST_F(Swupdate, SigtermDuringTheTransferCancelsTheUpdateOnTheModem)
{
    SKIP_WITHOUT_SWUPDATE();
    package_.write(pattern(60'000), targets);
    ASSERT_EQ(board_.build_image(package_), 0) << board_.build_log();
    // At 19200 baud the 60 kB image takes about 30 s: the signal comes well within the transfer.
    // With --uart, modem-flasher's tcdrain() takes the line's time as on a serial port, so the
    // cancel sequence is on the line before modem-flasher closes it (a pseudo-terminal's tcdrain()
    // returns at once, and on a loaded machine the modem could see the line close first).
    const ClientRun run = board_.run({"install-sigterm:image.swu"}, {"--baud", "19200"}, {"--uart"});
    SKIP_IF_INCONCLUSIVE(board_);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.step(0).status, 128 + SIGTERM) << run.describe();
    EXPECT_NE(run.step(0).out.find(info + "Start transmission of firmware file."), std::string::npos)
        << run.describe();
    EXPECT_EQ(run.step(0).err.find("the tty is still in use"), std::string::npos) << run.describe();
    // The cancel sequence followed the image's first blocks. (The simulated modem, still receiving
    // blocks, may give up on the text lines of the sequence before its last bytes arrive.)
    const auto update = run.record.find(update_command(package_.checksum));
    ASSERT_NE(update, std::string::npos) << run.describe();
    EXPECT_NE(run.record.find(XMODEM_CANCEL_LINE, update), std::string::npos) << run.describe();
    EXPECT_EQ(run.report.at("image_verified"), "0");
    EXPECT_EQ(run.report.at("cancel_seen"), "1");
}

} // namespace
} // namespace mf::testing
