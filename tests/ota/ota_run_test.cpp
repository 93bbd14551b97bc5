// modem-flasher-ota: the verdict from the status channel, the progress lines for a log, and whole
// runs against a stand-in for modem-flasher (a script that writes what the real one would on its
// status channel) on a pseudo-terminal.
#include "harness/child.h"
#include "harness/files.h"
#include "harness/pty.h"
#include "ota_run.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace mf::ota {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Feeds the lines in order to one fresh StatusLines, so the result depends on the whole sequence
// and not just on its last line.
StatusLines status_of(const std::vector<std::string> &lines)
{
    StatusLines status;
    for (const std::string &line : lines) {
        status.take(line);
    }
    return status;
}

// The lines of `out` whose keys are among `keys`, in their order.
std::string lines_of(const std::string &out, const std::vector<std::string> &keys)
{
    std::string lines;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        // The + 1 keeps the newline, so the collected lines compare directly with the literals in
        // the tests.
        const std::string line = out.substr(at, end - at + 1);
        // The key is the text before the first '=' and must match in full: asking for "progress"
        // does not bring in "progress_log" lines.
        if (std::find(keys.begin(), keys.end(), line.substr(0, line.find('='))) != keys.end()) {
            lines += line;
        }
        // Without a last newline, end is npos and end + 1 would wrap to 0 and start the scan
        // again; jumping to the size ends the loop.
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// The status lines hold no single quote, so the tests can put them inside echo '...' in a shell
// script unchanged.
const std::string start = R"({"event":"start","format":1,"program":"modem-flasher","version":"1.0.0"})";

std::string result(int exit_status, const std::string &outcome)
{
    return R"({"event":"result","exit_status":)" + std::to_string(exit_status) + R"(,"outcome":")" + outcome +
           R"(","message":"..."})";
}

TEST(OtaVerdict, FromTheStatusChannel)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        Firmware firmware;
    };
    // What decides is how far the run got. Without a start event the modem was not touched, so its
    // firmware is old. Once started, anything short of a known outcome with a fitting exit status
    // is unknown: "accepted" counts as updated with exit status 0 but as unknown with 1, and exit
    // status 0 does not rescue an outcome the reader does not know.
    const std::vector<Case> cases = {
        {"never started", {}, Firmware::old},
        {"garbage only", {"not json", "{\"event\":", "[1,2]"}, Firmware::old},
        {"started, no result", {start}, Firmware::unknown},
        {"unchanged", {start, result(1, "unchanged")}, Firmware::old},
        {"refused", {start, result(1, "refused")}, Firmware::old},
        {"unknown", {start, result(1, "unknown")}, Firmware::unknown},
        {"accepted", {start, result(0, "accepted")}, Firmware::updated},
        {"confirmed", {start, result(0, "confirmed")}, Firmware::updated},
        {"already current", {start, result(0, "already-current")}, Firmware::current},
        {"not confirmed", {start, result(1, "not-confirmed")}, Firmware::unknown},
        // Accepted, then its confirmation cut short by a signal: not known for certain.
        {"accepted, then failed", {start, result(1, "accepted")}, Firmware::unknown},
        {"an outcome of a later format", {start, result(0, "something-new")}, Firmware::unknown},
        {"a result without its exit status",
         {start, R"({"event":"result","outcome":"confirmed"})"},
         Firmware::unknown},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge(status_of(c.lines)), c.firmware);
    }
    // These numbers are the program's own exit status, one for each verdict, and the run tests
    // below expect the same ones.
    EXPECT_EQ(exit_status_of(Firmware::updated), 0);
    EXPECT_EQ(exit_status_of(Firmware::old), 1);
    EXPECT_EQ(exit_status_of(Firmware::unknown), 2);
    EXPECT_EQ(exit_status_of(Firmware::current), 3);
}

TEST(OtaVerdict, StatusLinesGiveProgressAndModemManager)
{
    const StatusLines status = status_of({start, R"({"event":"modem-manager","answer":"kept-off"})",
                                          R"({"event":"progress","sent":512,"total":2048})",
                                          // Beyond its total, or of nothing: passed over.
                                          R"({"event":"progress","sent":4096,"total":2048})",
                                          R"({"event":"progress","sent":0,"total":0})"});
    EXPECT_EQ(status.modem_manager(), "kept-off");
    // 512 * 100 / 2048 = 25. The two events after it leave percent, sent and total as they were; a
    // total of 0 would have no percentage at all.
    EXPECT_EQ(status.percent(), 25);
    EXPECT_EQ(status.sent(), 512u);
    EXPECT_EQ(status.total(), 2048u);
}

TEST(OtaProgressLog, EachFurtherTenPercentAtMostTwiceAMinute)
{
    // The caller passes the time in, so the test covers 200 seconds without waiting. A call that
    // returns true counts as a printed line and moves both limits on; one that returns false must
    // change nothing.
    ProgressLog log;
    const auto t0 = ProgressLog::Clock::time_point{} + 1h;
    EXPECT_FALSE(log.due(0, t0));
    EXPECT_FALSE(log.due(9, t0 + 1s));
    // 13 is past the first step of ten, so a line is due. The next one needs at least 20 % and a
    // time of t0 + 32s or later.
    EXPECT_TRUE(log.due(13, t0 + 2s));
    // The next ten percent, but too soon.
    EXPECT_FALSE(log.due(25, t0 + 31s));
    EXPECT_FALSE(log.due(29, t0 + 31s));
    // Exactly 30 seconds after the line at t0 + 2s: the time limit includes its end point.
    EXPECT_TRUE(log.due(29, t0 + 32s));
    // 30 s later, but not ten percent further than the last line (20 %).
    EXPECT_FALSE(log.due(29, t0 + 70s));
    // Due at the very moment 29 % was turned down, since the call before it did not restart the 30
    // seconds.
    EXPECT_TRUE(log.due(100, t0 + 70s));
    // Time alone is not enough: there is no further step after 100 %, so the last line is not
    // repeated.
    EXPECT_FALSE(log.due(100, t0 + 200s));
}

// A run of modem-flasher-ota on a pseudo-terminal with a stand-in for modem-flasher.
class OtaRun : public ::testing::Test {
  protected:
    // The stand-in: `body`, a shell script that may write status lines to descriptor 3.
    void set_flasher(const std::string &body)
    {
        testing::write_file(dir_ / "modem-flasher", "#!/bin/sh\n" + body);
        ::chmod((dir_ / "modem-flasher").c_str(), 0755);
    }

    // Runs it: the key=value lines and the exit status.
    std::pair<std::string, int> run_ota(pid_t client = 0)
    {
        Options options;
        options.flasher = dir_ / "modem-flasher";
        options.device = pty_.slave_path;
        options.package = dir_.path();
        options.client = client;
        options.record = dir_ / "record";
        options.record_dir = record_dir_;
        // O_TRUNC drops the output of the run before, so each call returns the lines of its own
        // run only.
        Fd out(::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        const int status = run(options, out.get());
        return {testing::read_file(dir_ / "out"), status};
    }

    std::string record() const { return testing::read_file(dir_ / "record"); }
    const std::string &tty() const { return pty_.slave_path; }

    TempDir dir_;
    testing::PtyPair pty_ = testing::PtyPair::open();
    // Set by the test of the modem's record before its first run; run_ota hands it on each time.
    std::string record_dir_;
};

TEST_F(OtaRun, ConfirmedUpdate)
{
    testing::write_file(dir_ / "version", "2.0\n");
    // The script checks its own command line: "$*" joins the arguments with spaces, and any
    // difference ends it with status 9. By then the start event is out but no result is, so the
    // verdict would be unknown and the expected status 0 would fail.
    set_flasher("echo '" + start +
                "' >&3\n"
                "[ \"$*\" = '--status-fd 3 -a " +
                tty() + " 1 " + dir_.path() +
                "/firmware' ] || exit 9\n"
                "echo 'Start transmission of firmware file. This will take some time.'\n"
                "echo '{\"event\":\"progress\",\"sent\":0,\"total\":100}' >&3\n"
                "echo '{\"event\":\"progress\",\"sent\":100,\"total\":100}' >&3\n"
                "printf 'A warning with \\033[31m in it\\n' >&2\n"
                "echo '" +
                result(0, "confirmed") + "' >&3\n");
    const auto [out, status] = run_ota();
    EXPECT_EQ(status, 0);
    // modem-flasher's output, error and status channel come on pipes of their own: the order of lines
    // of two of them is not fixed, that within each is.
    EXPECT_EQ(lines_of(out, {"log", "warning"}),
              "log=Start transmission of firmware file. This will take some time.\n"
              "warning=A warning with \\x1b[31m in it\n");
    // Both progress events give a progress line, but only 100 % gives a progress_log line, as 0 %
    // has not reached a step of ten. The version comes from the package's file, without its
    // newline.
    EXPECT_EQ(lines_of(out, {"device", "progress", "progress_log", "outcome", "version", "firmware"}),
              "device=" + tty() +
                  "\n"
                  "progress=0\n"
                  "progress=100\n"
                  "progress_log=Sent 100 % of the image (100 of 100 bytes)\n"
                  "outcome=confirmed\n"
                  "version=2.0\n"
                  "firmware=updated\n");
    // version belongs to this run, while confirmed_version is the entry that later runs carry over
    // in the modem's record.
    EXPECT_EQ(record(), "device=" + tty() +
                            "\nfirmware=updated\noutcome=confirmed\nversion=2.0\nconfirmed_version=2.0\n");
}

TEST_F(OtaRun, FailuresSayWhatTheModemRuns)
{
    struct Case {
        const char *name;
        std::string flasher;
        int status;
        std::string tail; // the last lines
    };
    // "not started" and "killed before its result" both end without a result and differ in the
    // start event alone: the first leaves the old firmware (status 1), the second an unknown one
    // (status 2). In the second, $$ is the script's own pid, so the shell kills itself.
    const std::vector<Case> cases = {
        {"not started", "exit 127\n", 1,
         "error=modem-flasher failed (exit status 127); the modem still runs its previous firmware\n"
         "firmware=old\n"},
        {"unchanged", "echo '" + start + "' >&3; echo '" + result(1, "unchanged") + "' >&3; exit 1\n", 1,
         "outcome=unchanged\n"
         "error=modem-flasher failed (exit status 1); the modem still runs its previous firmware\n"
         "firmware=old\n"},
        {"unknown", "echo '" + start + "' >&3; echo '" + result(1, "unknown") + "' >&3; exit 1\n", 2,
         "outcome=unknown\n"
         "error=modem-flasher failed (exit status 1) after the whole image reached the modem;\n"
         "error=which firmware it runs now is unknown: check the modem before updating again\n"
         "firmware=unknown\n"},
        {"killed before its result", "echo '" + start + "' >&3; kill -KILL $$\n", 2,
         "error=modem-flasher ended without its result (ended by SIGKILL);\n"
         "error=which firmware it runs now is unknown: check the modem before updating again\n"
         "firmware=unknown\n"},
        {"already current", "echo '" + start + "' >&3; echo '" + result(0, "already-current") + "' >&3\n", 3,
         "outcome=already-current\nfirmware=current\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_flasher(c.flasher);
        const auto [out, status] = run_ota();
        EXPECT_EQ(status, c.status);
        // Must come before the substr below: with output shorter than the tail, the unsigned
        // subtraction would wrap and substr would throw instead of showing the output.
        ASSERT_GE(out.size(), c.tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << out;
        EXPECT_NE(record().find("firmware="), std::string::npos);
    }
}

// The modem's record in the record directory outlives runs: the last version the modem showed
// stands through a run that changed nothing, and goes with one that may have changed the firmware.
TEST_F(OtaRun, TheModemsRecordKeepsTheLastVersionShown)
{
    // The directory is not created here; the first run has to make it.
    record_dir_ = dir_ / "records";
    const std::string modem = record_dir_ + "/" + record_file_name(tty());
    // Slashes and colons become underscores while dots and dashes stay, so a whole device path
    // fits in one file name.
    EXPECT_EQ(record_file_name("/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.2-port0"),
              "_dev_serial_by-path_pci-0000_00_14.0-usb-0_3_1.2-port0.record");
    testing::write_file(dir_ / "version", "2.0\n");
    set_flasher("echo '" + start + "' >&3; echo '" + result(0, "confirmed") + "' >&3\n");
    EXPECT_EQ(run_ota().second, 0);
    EXPECT_EQ(testing::read_file(modem),
              "device=" + tty() +
                  "\nfirmware=updated\noutcome=confirmed\nversion=2.0\nconfirmed_version=2.0\n");
    {
        testing::Holder other(tty(), "minicom");
        EXPECT_EQ(run_ota().second, 1);
    }
    // The refused run rewrote the record: version and outcome belonged to the earlier run and are
    // gone, and only confirmed_version is carried over.
    EXPECT_EQ(testing::read_file(modem), "device=" + tty() + "\nfirmware=old\nconfirmed_version=2.0\n");
    // Nor does one that ended before the whole image went out.
    set_flasher("echo '" + start + "' >&3; echo '" + result(1, "unchanged") + "' >&3; exit 1\n");
    EXPECT_EQ(run_ota().second, 1);
    EXPECT_EQ(testing::read_file(modem),
              "device=" + tty() + "\nfirmware=old\noutcome=unchanged\nconfirmed_version=2.0\n");
    set_flasher("echo '" + start + "' >&3; echo '" + result(1, "unknown") + "' >&3; exit 1\n");
    EXPECT_EQ(run_ota().second, 2);
    // With the firmware unknown, the carried confirmed_version goes too, as the modem may no
    // longer run 2.0.
    EXPECT_EQ(testing::read_file(modem), "device=" + tty() + "\nfirmware=unknown\noutcome=unknown\n");
}

// The updater as the real one answers a termination signal: its result says nothing was sent.
const std::string stoppable = "trap 'echo \"" + std::string(R"({\"event\":\"result\",\"exit_status\":1,)") +
                              R"(\"outcome\":\"unchanged\"})" + "\" >&3; exit 1' TERM\n";

TEST_F(OtaRun, OtherProgramsOnThePortStopTheUpdate)
{
    set_flasher("touch '" + dir_ / "ran" + "'\n");
    {
        testing::Holder other(tty(), "minicom");
        const auto [out, status] = run_ota();
        EXPECT_EQ(status, 1);
        EXPECT_NE(
            out.find("error=minicom (pid " + std::to_string(other.pid()) + ") has " + tty() + " open\n"),
            std::string::npos)
            << out;
        EXPECT_NE(out.find("error=not updating while another program uses the port; stop it, then update "
                           "again\nfirmware=old\n"),
                  std::string::npos)
            << out;
        // There is no outcome line, because no status channel ever reported one.
        EXPECT_EQ(record(), "device=" + tty() + "\nfirmware=old\n");
    }
    EXPECT_FALSE(::access((dir_ / "ran").c_str(), F_OK) == 0) << "modem-flasher ran";

    // The skip returns from the test here, so the checks above still count for every user and only
    // the ModemManager part needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "ModemManager is told by its owner, root";
    }
    // ModemManager alone: modem-flasher runs; when ModemManager does not keep off, it is stopped.
    testing::Holder modem_manager(tty(), "ModemManager");
    for (const char *answer : {"kept-off", "refused", "not-there"}) {
        SCOPED_TRACE(answer);
        // A shell runs its trap only after a foreground command ends, but wait returns at once on
        // a trapped signal; hence the sleep in the background. The sleep gives up its output and
        // descriptor 3, or it would outlive the script and hold the pipes open. Undisturbed, the
        // script goes on to "accepted" after 2 seconds; stopped by SIGTERM, it reports "unchanged"
        // and exits with 1.
        set_flasher(stoppable + "echo '" + start + "' >&3\necho '{\"event\":\"modem-manager\",\"answer\":\"" +
                    answer + "\"}' >&3\nsleep 2 >/dev/null 2>&1 3>&- & wait\necho '" + result(0, "accepted") +
                    "' >&3\n");
        const auto [out, status] = run_ota();
        const bool kept_off = std::string(answer) == "kept-off";
        EXPECT_EQ(status, kept_off ? 0 : 1) << out;
        EXPECT_NE(out.find("log=ModemManager (pid "), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("modem_manager=") + answer + "\n"), std::string::npos) << out;
        // Compares two truth values: the message must be there for "refused" and "not-there", and
        // must be absent for "kept-off".
        EXPECT_EQ(out.find("open and did not keep off the modem; not updating") != std::string::npos,
                  !kept_off)
            << out;
    }
}

// The OTA client that started the update ends: the update is cancelled.
TEST_F(OtaRun, ClientThatEndsCancelsTheUpdate)
{
    // The client lives for half a second, long enough for the update to be under way when it ends.
    // The tty must be closed in it before the run, or it would count as another program on the
    // port.
    testing::Child client("/bin/sleep", {"sleep", "0.5"});
    // Until it runs sleep: before, the forked test process still has the tty open.
    for (int i = 0;
         i < 500 && testing::read_file("/proc/" + std::to_string(client.pid()) + "/comm") != "sleep\n"; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    set_flasher(stoppable + "echo '" + start + "' >&3\nsleep 20 >/dev/null 2>&1 3>&- & wait\necho '" +
                result(0, "accepted") + "' >&3\n");
    const auto began = std::chrono::steady_clock::now();
    const auto [out, status] = run_ota(client.pid());
    EXPECT_EQ(status, 1) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_NE(out.find("error=the client (pid " + std::to_string(client.pid()) +
                       ") ended; cancelling the update\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("outcome=unchanged\n"), std::string::npos) << out;
}

TEST_F(OtaRun, TtyThatIsNotThere)
{
    Options options;
    // A harmless program that is not reached: the missing tty ends the run first, and the
    // comparison of the whole output below leaves no room for a line about the flasher.
    options.flasher = "/bin/true";
    options.device = dir_ / "ttyUSB9";
    options.package = dir_.path();
    Fd out(::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_EQ(run(options, out.get()), 1);
    EXPECT_EQ(testing::read_file(dir_ / "out"), "device=" + options.device + "\nerror=the modem's tty " +
                                                    options.device +
                                                    " does not exist (No such file or directory); is the "
                                                    "modem attached?\nfirmware=old\n");
}

} // namespace
} // namespace mf::ota
