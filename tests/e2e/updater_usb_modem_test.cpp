// A USB modem end to end: the real modem-flasher against modem-sim's cdc-acm and usb-serial device
// trees in a private sysfs. The modem comes back under its own name when nobody holds its tty, is
// recognised under another when someone does, and is followed by its USB device through a peer
// port, a late tty or a restart quicker than one look of the watch; one updater at a time drives
// it; autosuspend is off during the update and as it was afterwards.
#include "harness/sim.h"
#include "harness/update.h"

#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace mf::testing {
namespace {

std::string flasher()
{
    return shell_command("modem-flasher");
}

// The updater's command line for the simulated modem on `tty`.
std::string update_command_line(const std::string &tty = "@TTY@")
{
    return flasher() + " -a " + tty + " 1 @FIRMWARE@";
}

// Runs `script` with bash inside the simulation (placeholders filled in by simulate.sh).
UpdateRun run_script(const Package &package, const std::vector<std::string> &sim_options,
                     const std::string &script, int limit_s = 90,
                     const std::vector<std::string> &script_options = {})
{
    std::string filled = script;
    for (std::size_t at; (at = filled.find("@FIRMWARE@")) != std::string::npos;) {
        filled.replace(at, 10, package.firmware());
    }
    return run_update(package, sim_options, limit_s, script_options, {"/bin/bash", "-c", filled});
}

int count(const std::string &text, const std::string &needle)
{
    int found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

const std::string USB_SERIAL_CONTROL = "devices/modem-sim/usb2/2-1/power/control";
const std::string ACM_CONTROL = "devices/modem-sim/usb1/1-1/power/control";
// The USB device's lock (modem-sim's usb-serial modem) and its directory.
const std::string LOCK_DIR = "/run/modem-flasher";
const std::string LOCK_FILE = LOCK_DIR + "/modem-sim!usb2!2-1.lock";

// The restart as the updater reports it, in every layout and way of coming back.
TEST(UpdaterUsbModem, ComesBackAndIsRecognised)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000), targets);
    // A script that holds the tty open through the whole run, as a terminal program left open would.
    const std::string held = "exec 3<>@TTY@; " + update_command_line();
    const struct {
        const char *name;
        std::vector<std::string> sim_options;
        std::string script;  // "" = the updater alone
        std::string renamed; // the line naming the new tty, "" = none
        std::string tty;     // the AT port's tty at the end
        std::string control; // where power/control is
    } cases[] = {
        {"cdc-acm, own name", {"--usb", "cdc-acm"}, "", "", "ttyACM0", ACM_CONTROL},
        {"usb-serial, own name", {"--usb", "usb-serial"}, "", "", "ttyUSB2", USB_SERIAL_CONTROL},
        {"usb-serial, AT port 0",
         {"--usb", "usb-serial", "--at-port", "0"},
         "",
         "",
         "ttyUSB0",
         USB_SERIAL_CONTROL},
        // Another program held the tty: the kernel keeps the old numbers taken.
        {"cdc-acm, held",
         {"--usb", "cdc-acm"},
         held,
         "The modem's tty is now /dev/ttyACM1\n",
         "ttyACM1",
         ACM_CONTROL},
        {"usb-serial, held",
         {"--usb", "usb-serial"},
         held,
         "The modem's tty is now /dev/ttyUSB6\n",
         "ttyUSB6",
         USB_SERIAL_CONTROL},
        {"back on the USB 3 peer port",
         {"--usb", "cdc-acm", "--return-on-peer"},
         "",
         "",
         "ttyACM0",
         "devices/modem-sim/usb3/3-1/power/control"},
        {"tty seconds after its interface",
         {"--usb", "usb-serial", "--tty-delay", "2500"},
         "",
         "",
         "ttyUSB2",
         USB_SERIAL_CONTROL},
        // Away for 0.1 s: between two looks of the watch, seen by the new devnum.
        {"quicker than one look",
         {"--usb", "usb-serial", "--power-on-delay", "100"},
         "",
         "",
         "ttyUSB2",
         USB_SERIAL_CONTROL},
        {"quicker than one look, held",
         {"--usb", "cdc-acm", "--power-on-delay", "100"},
         held,
         "The modem's tty is now /dev/ttyACM1\n",
         "ttyACM1",
         ACM_CONTROL},
        // The twin (ttyUSB4..7) is there all along; the modem comes back after it, as ttyUSB8..11.
        {"twin on the next port",
         {"--usb", "usb-serial", "--twin"},
         held,
         "The modem's tty is now /dev/ttyUSB10\n",
         "ttyUSB10",
         USB_SERIAL_CONTROL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A modem that keeps its name goes off 2 s after its verdict rather than 0.3 s: the updater
        // lets go of the tty on the verdict, and on a busy machine that can take it longer than
        // 0.3 s (the tty still open then, the kernel would give the modem the next numbers).
        std::vector<std::string> sim_options = c.sim_options;
        if (c.renamed.empty()) {
            sim_options.insert(sim_options.end(), {"--power-off-delay", "2000"});
        }
        const UpdateRun run =
            c.script.empty() ? run_update(package, sim_options) : run_script(package, sim_options, c.script);
        EXPECT_EQ(run.status, 0) << run.describe();
        EXPECT_EQ(run.out, start_message + transmitted + restarted + c.renamed);
        EXPECT_EQ(run.report.at("image_verified"), "1");
        EXPECT_EQ(run.report.at("restarted"), "1");
        EXPECT_EQ(run.report.at("tty"), c.tty);
        // Autosuspend off for the update, then back as it was (the new enumeration came with "on").
        EXPECT_EQ(run.report.at("power_control_in_update"), "on");
        EXPECT_EQ(run.sysfs.count(c.control) ? run.sysfs.at(c.control) : "(none)", "auto");
    }
}

// Two modems of one board, each a modem-sim of its own in one namespace (simulate.sh --second), each
// updated by its own updater: in turn (the first's tty held, so that it comes back past the
// second's numbers) or both at once. Each is updated and restarted under its own name, with its
// own wire and report, and locked under its own USB path: neither updater refuses the other.
TEST(UpdaterUsbModem, TwoModemsOfOneBoard)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000), targets);
    TempDir scratch;
    const std::string out[2] = {scratch / "out1", scratch / "out2"};
    const std::string status[2] = {scratch / "status1", scratch / "status2"};
    const std::string locks = scratch / "locks";
    const std::string first = update_command_line() + " >" + out[0] + "; echo $? >" + status[0];
    const std::string second = update_command_line("@TTY2@") + " >" + out[1] + "; echo $? >" + status[1];
    const std::string list_locks = "ls " + LOCK_DIR + " >" + locks;
    // At once: once both have started sending, whether each lock file is held.
    const std::string during = scratch / "during";
    const std::string both_held = "for i in $(seq 400); do grep -qs Start " + out[0] + " && grep -qs Start " +
                                  out[1] + " && break; sleep 0.05; done; for f in " + LOCK_DIR +
                                  "/*.lock; do flock -n $f true && echo free || echo held; done >" + during;
    const struct {
        const char *name;
        std::vector<std::string> sim_options;
        std::string second_options;
        std::string script;
        std::string renamed;   // the first updater's line naming the new tty
        std::string tty[2];    // the AT ports' ttys at the end
        std::string device[2]; // the USB devices, below /sys
        std::string devnum[2]; // theirs at the end
        std::string locks;     // the lock directory at the end
        std::string during;    // what both_held found ("": not run)
    } cases[] = {
        {"usb-serial on one bus, in turn",
         {"--usb", "usb-serial"},
         "--usb usb-serial --usb-port 2 --serial SIM4G00002 --first-tty 4",
         "exec 3<>@TTY@; " + first + "; " + second + "; " + list_locks,
         "The modem's tty is now /dev/ttyUSB10\n",
         {"ttyUSB10", "ttyUSB6"},
         {"devices/modem-sim/usb2/2-1", "devices/modem-sim/usb2/2-2"},
         {"4", "5"}, // 2 and 3 at first, one bus
         "modem-sim!usb2!2-1.lock\nmodem-sim!usb2!2-2.lock\n",
         ""},
        {"cdc-acm on two buses, at once",
         {"--usb", "cdc-acm"},
         "--usb cdc-acm --usb-bus 5 --usb-port 2 --serial SIM4G00002 --first-tty 1",
         "{ " + first + "; } & { " + second + "; } & " + both_held + "; wait; " + list_locks,
         "",
         {"ttyACM0", "ttyACM1"},
         {"devices/modem-sim/usb1/1-1", "devices/modem-sim/usb5/5-2"},
         {"3", "3"},
         "modem-sim!usb1!1-1.lock\nmodem-sim!usb5!5-2.lock\n",
         "held\nheld\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateRun run =
            run_script(package, c.sim_options, c.script, 90, {"--second", c.second_options});
        EXPECT_EQ(run.status, 0) << run.describe();
        EXPECT_EQ(run.second.sim_status, 0) << run.describe();
        const std::string records[2] = {run.record, run.second.record};
        const std::map<std::string, std::string> *reports[2] = {&run.report, &run.second.report};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "first modem" : "second modem");
            EXPECT_EQ(read_file(status[i]), "0\n");
            EXPECT_EQ(read_file(out[i]), start_message + transmitted + restarted + (i == 0 ? c.renamed : ""));
            const auto &report = *reports[i];
            EXPECT_EQ(report.at("image_verified"), "1");
            EXPECT_EQ(report.at("restarted"), "1");
            EXPECT_EQ(report.at("tty"), c.tty[i]);
            EXPECT_EQ(report.at("power_control_in_update"), "on");
            EXPECT_EQ(count(records[i], ATI), 1);
            EXPECT_EQ(records[i].substr(0, dialogue(package).size()), dialogue(package));
            EXPECT_EQ(run.sysfs.at(c.device[i] + "/serial"), i == 0 ? "SIM4G00001" : "SIM4G00002");
            EXPECT_EQ(run.sysfs.at(c.device[i] + "/devnum"), c.devnum[i]);
            EXPECT_EQ(run.sysfs.at(c.device[i] + "/power/control"), "auto");
        }
        EXPECT_EQ(read_file(locks), c.locks);
        EXPECT_EQ(read_file(during), c.during);
    }
}

// What is not the modem's return, with the real 120 s watch (make check-slow): the modem back
// without its AT interface, and a twin on the next port while the modem stays away. The two
// simulations run side by side.
TEST(UpdaterUsbModem, DISABLED_NotBackWithoutItsAtPortOrAsItsTwin)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000), targets);
    const std::vector<std::vector<std::string>> cases = {
        {"--usb", "usb-serial", "--return-without-at"},
        {"--usb", "usb-serial", "--twin", "--no-power-on"},
    };
    std::vector<std::future<UpdateRun>> runs;
    for (const auto &sim_options : cases) {
        runs.push_back(std::async(std::launch::async,
                                  [&package, sim_options] { return run_update(package, sim_options, 200); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].back());
        const UpdateRun run = runs[i].get();
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_EQ(run.out, start_message + transmitted + powered_off + not_powered_on);
        EXPECT_GE(run.seconds, 120);
    }
}

// A tty with no USB device above it (a board's UART): as it always was.
TEST(UpdaterUsbModem, UartLikeTtyAsBefore)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000), targets);
    const UpdateRun run = run_update(package, {});
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    EXPECT_EQ(run.report.at("restarted"), "1");
    EXPECT_EQ(run.report.at("power_control_in_update"), "");
}

// Autosuspend is put back as it was when the update fails and when a signal ends it.
TEST(UpdaterUsbModem, AutosuspendRestoredAfterFailureAndSignal)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(20000), targets);
    // The image is refused.
    const UpdateRun refused = run_update(package, {"--usb", "usb-serial", "--verdict", "\\r\\nERROR\\r\\n"});
    EXPECT_EQ(refused.status, 1) << refused.describe();
    EXPECT_EQ(refused.report.at("power_control_in_update"), "on");
    EXPECT_EQ(refused.sysfs.at(USB_SERIAL_CONTROL), "auto");
    // SIGTERM in the middle of a transfer at 19200 baud (about 11 s): sent by simulate.sh --limit.
    const UpdateRun ended = run_update(package, {"--usb", "cdc-acm", "--baud", "19200"}, 3);
    EXPECT_EQ(ended.status, 124) << ended.describe();
    EXPECT_EQ(ended.report.at("image_received"), "0");
    EXPECT_EQ(ended.report.at("cancel_seen"), "1"); // the updater ended in order
    EXPECT_EQ(ended.sysfs.at(ACM_CONTROL), "auto");
}

// A second updater on the same modem while the first sends its image is refused before it writes a
// byte: the same tty, the same tty through another path, another port of the same modem.
TEST(UpdaterUsbModem, SecondUpdaterIsRefused)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(20000), targets);
    TempDir scratch;
    const std::string first_out = scratch / "first";
    const std::string second_out = scratch / "second";
    const std::string link = scratch / "by-id-link";
    const std::string bound = scratch / "bound";
    const struct {
        const char *name;
        std::string prepare; // shell commands run first
        std::string second_tty;
        std::string locked; // what the refusal names
    } cases[] = {
        {"same tty", "", "@TTY@", "@TTY@"},
        {"a symbolic link to it", "ln -sf @TTY@ " + link + "; ", link, "@TTY@"},
        {"a bind mount of it", "touch " + bound + " && mount --bind @TTY@ " + bound + "; ", bound, bound},
        {"another port of the modem", "", "@PORT0@", LOCK_FILE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The second starts once the first sends its image, and runs while the first is held there
        // (stopped, its locks held; the modem waits for the next block): on a busy machine the
        // second may take longer to start than the whole transfer does.
        const std::string script =
            c.prepare + update_command_line() + " >" + first_out + " & first=$!; " + "until grep -q Start " +
            first_out + "; do sleep 0.05; done; kill -STOP $first; " + flasher() + " -a " + c.second_tty +
            " 1 @FIRMWARE@ >" + second_out + "; echo \"second=$? first=$first tty=@TTY@\" >>" + second_out +
            "; kill -CONT $first; wait $first";
        const UpdateRun run = run_script(package, {"--usb", "usb-serial", "--baud", "57600"}, script);
        EXPECT_EQ(run.status, 0) << run.describe();
        EXPECT_EQ(read_file(first_out), start_message + transmitted + restarted);
        const std::string second = read_file(second_out);
        // Its last line: "second=<status> first=<pid> tty=<path>".
        const std::size_t at = second.rfind("second=");
        ASSERT_NE(at, std::string::npos) << second;
        int second_status = -1;
        int first_pid = -1;
        char tty[256] = {};
        ASSERT_EQ(
            std::sscanf(second.c_str() + at, "second=%d first=%d tty=%255s", &second_status, &first_pid, tty),
            3)
            << second;
        const std::string first = std::to_string(first_pid);
        std::string locked = c.locked;
        if (locked == "@TTY@") {
            locked = tty;
        }
        EXPECT_EQ(second, "The modem is in use: " + locked + " is locked by process " + first +
                              ".\nsecond=1 first=" + first + " tty=" + tty + "\n");
        // On the wire: one update, nothing of the second.
        EXPECT_EQ(count(run.record, ATI), 1);
        EXPECT_EQ(run.record.substr(0, dialogue(package).size()), dialogue(package));
        EXPECT_EQ(run.report.at("other_port_bytes"), "0");
        EXPECT_EQ(run.report.at("image_verified"), "1");
    }
}

// What stands where the USB device's lock goes, planted as root inside the simulation before the
// updater starts (another user's where such a user could have planted it): the lock is taken and
// the update runs, or the run is refused before a byte goes out; it never runs without the lock.
// A run as another user, who can neither make nor write the directory, has the tty's lock alone
// and says so.
TEST(UpdaterUsbModem, LockDirectoryAndFileAsPlanted)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000), targets);
    // The plants name the directory $D and the lock file $F.
    const std::string names = "D=" + LOCK_DIR + " F='" + LOCK_FILE + "'\n";
    const std::string refused = "Cannot lock the modem: ";
    const std::string fallback =
        "Warning: cannot use the lock directory " + LOCK_DIR +
        " (Permission denied); only the tty is locked, not the modem's other ports.\n";
    const struct {
        const char *name;
        std::string plant;   // shell commands run first
        bool as_nobody;      // the updater runs as user 65534
        std::string refusal; // its standard output, "" = the update runs
        std::string warning; // its standard error
    } cases[] = {
        {"nothing", "", false, "", ""},
        {"a file left by an earlier run", "mkdir $D; : >\"$F\"; chmod 600 \"$F\"", false, "", ""},
        {"a file of another user", "mkdir $D; : >\"$F\"; chmod 600 \"$F\"; chown 65534:65534 \"$F\"", false,
         refused + LOCK_FILE + " belongs to another user (uid 65534).\n", ""},
        {"a file open to others", "mkdir $D; : >\"$F\"; chmod 644 \"$F\"", false,
         refused + LOCK_FILE + " is accessible by other users (mode 0644).\n", ""},
        {"a symbolic link", "mkdir $D; ln -s /dev/null \"$F\"; chown -h 65534:65534 \"$F\"", false,
         refused + LOCK_FILE + " is a symbolic link.\n", ""},
        {"a directory", "mkdir -p \"$F\"; chown 65534:65534 \"$F\"", false,
         refused + LOCK_FILE + " is not a regular file.\n", ""},
        {"a FIFO", "mkdir $D; mkfifo -m 600 \"$F\"; chown 65534:65534 \"$F\"", false,
         refused + LOCK_FILE + " is not a regular file.\n", ""},
        {"the directory another user's", "mkdir $D; chown 65534:65534 $D", false,
         refused + LOCK_DIR + " belongs to another user (uid 65534).\n", ""},
        {"the directory group-writable", "mkdir -m 775 $D", false,
         refused + LOCK_DIR + " is writable by other users (mode 0775).\n", ""},
        {"the directory a symbolic link", "mkdir /run/elsewhere; ln -s /run/elsewhere $D", false,
         refused + LOCK_DIR + " is a symbolic link.\n", ""},
        {"another user, no directory", "", true, "", fallback},
        {"another user, the directory root's", "mkdir $D", true, "", fallback},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = names + c.plant + "\n";
        if (c.as_nobody) {
            script += "chmod 666 @TTY@; chmod 755 " + package.dir.path() +
                      "; exec setpriv --reuid 65534 --regid 65534 --clear-groups ";
        } else {
            script += "exec ";
        }
        const UpdateRun run = run_script(package, {"--usb", "usb-serial"}, script + update_command_line());
        EXPECT_EQ(run.err, c.warning); // a run without the lock would say so here
        if (c.refusal.empty()) {
            EXPECT_EQ(run.status, 0) << run.describe();
            EXPECT_EQ(run.out, start_message + transmitted + restarted);
            EXPECT_EQ(run.report.at("image_verified"), "1");
        } else {
            EXPECT_EQ(run.status, 1) << run.describe();
            EXPECT_EQ(run.out, c.refusal);
            EXPECT_EQ(run.record.size(), 0u) << "bytes sent to the modem";
        }
    }
}

// A wrapper that locks the tty for the run (flock(1)) does not stop it; its open descriptor,
// inherited by the updater, holds the tty through the restart.
TEST(UpdaterUsbModem, RunsUnderFlock)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000), targets);
    const UpdateRun run = run_update(package, {"--usb", "usb-serial"}, 90, {},
                                     flasher_command({"flock", "@TTY@"}, {"-a", "@TTY@", "1", "@FIRMWARE@"}));
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted + restarted + "The modem's tty is now /dev/ttyUSB6\n");
    EXPECT_EQ(run.report.at("image_verified"), "1");
}

// A run killed with SIGKILL (in its restart watch, holding the USB device's lock) leaves no lock
// behind: the next run updates the modem, at the tty it came back as.
TEST(UpdaterUsbModem, NextRunAfterSigkill)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000), targets);
    TempDir scratch;
    const std::string first_out = scratch / "first";
    const std::string second_out = scratch / "second";
    // The script holds the tty, so the modem comes back as ttyUSB6 and the old tty is dead: the second
    // run reaches it at /dev/ttyUSB6, as on a board. Its restart brings it back as ttyUSB6 again
    // (the dead ttys keep ttyUSB0..3 taken, ttyUSB4..7 are free when it goes).
    const std::string script = "exec 3<>@TTY@; " + update_command_line() + " >" + first_out +
                               " & first=$!; " + "until grep -q 'power off' " + first_out +
                               "; do sleep 0.05; done; " + "kill -KILL $first; wait $first; ls " + LOCK_DIR +
                               " >" + scratch / "locks" + "; " +
                               "until [ -e /sys/class/tty/ttyUSB6 ]; do sleep 0.05; done; " +
                               update_command_line("/dev/ttyUSB6") + " >" + second_out;
    const UpdateRun run =
        run_script(package, {"--usb", "usb-serial", "--power-off-delay", "1500", "--linger", "60"}, script);
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(read_file(first_out), start_message + transmitted + "Wait for wwan modem to power off\n");
    EXPECT_EQ(read_file(scratch / "locks"), "modem-sim!usb2!2-1.lock\n"); // the file stays
    EXPECT_EQ(read_file(second_out), start_message + transmitted + restarted);
    EXPECT_EQ(count(run.record, ATI), 1);
    EXPECT_EQ(count(run.record_after, ATI), 1); // the second run's, to the restarted modem
}

} // namespace
} // namespace mf::testing
