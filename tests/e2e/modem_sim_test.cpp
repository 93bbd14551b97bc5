// modem-sim on its own: its command line, its answers, its image check and restart, its ending, and
// the repeatability of its faults. The test plays the host over the pseudo-terminal (using the
// project's own sender for transfers); the device directory lives in a temporary directory
// (--sysfs-root), so no namespace is needed. The restarted modem is talked to after a whole update
// through the real updater, in simulate.sh's private namespace, where its tty is at /dev/<name>.
#include "fd.h"
#include "harness/sim.h"
#include "tty.h"
#include "xmodem.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <vector>

namespace mf::testing {
namespace {

#define SKIP_WITHOUT_MODEM_SIM()                                                                             \
    do {                                                                                                     \
        if (::access(executable_path("modem-sim").c_str(), X_OK) != 0) {                                     \
            GTEST_SKIP() << "modem-sim is not built (configure with -DMF_SIM=ON)";                           \
        }                                                                                                    \
    } while (false)

const std::string default_ati = "\r\nSimCell SIM-4G 1.0\r\n\r\nOK\r\n";
// The answers to ATI before and after an update as modem-sim's options take them (escaped) and as
// restarted_modem.sh shows them.
const std::string old_ati = R"(\r\nSimCell SIM-4G 1.0\r\n\r\nOK\r\n)";
const std::string new_ati = R"(\r\nSimCell SIM-4G 2.0\r\n\r\nOK\r\n)";

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Polls until `condition` holds or `limit_ms` passed.
template <class Condition> bool eventually(Condition condition, int limit_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Plays the updater's part up to the verdict, with the project's own sender. Returns the verdict.
std::string update_through(const SimProcess &sim, const std::string &image, const std::string &checksum,
                           const XmodemOptions &xmodem = {})
{
    TempDir scratch;
    write_file(scratch / "image", image);
    Fd file(::open((scratch / "image").c_str(), O_RDONLY | O_CLOEXEC));
    char answer[1024];
    sim.send("ATI\r\n");
    EXPECT_TRUE(read_until(sim.fd(), "OK", answer, sizeof answer, 5000));
    sim.send("AT+ULSTFILE=1,\"RAMDUMP\"\r\n");
    EXPECT_TRUE(read_until(sim.fd(), "OK\r\n", answer, sizeof answer, 5000));
    sim.send("AT+UFWUPD=" + checksum + "\r\n");
    EXPECT_TRUE(read_until(sim.fd(), "ONGOING\r\n", answer, sizeof answer, 5000));
    ::tcflush(sim.fd(), TCIFLUSH);
    EXPECT_TRUE(xmodem_transmit(sim.fd(), file.get(), xmodem));
    return sim.receive_through({"OK\r\n", "ERROR\r\n"});
}

TEST(ModemSim, BadArgumentsExitWithStatus2)
{
    SKIP_WITHOUT_MODEM_SIM();
    TempDir dir;
    write_file(dir / "file", "not a link");
    struct Case {
        std::vector<std::string> arguments;
        const char *message;
    };
    std::vector<Case> cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--flip-rate", "1.5"}, "--flip-rate: expected a fraction from 0 to 1, got \"1.5\""},
        {{"--baud", "fast"}, "--baud: expected a whole number"},
        {{"--start", "now"}, "--start: expected c, nak, junk or none"},
        {{"--split", "3"}, "--split: expected N:MS"},
        {{"--hangup", "transfer:x"}, "--hangup: expected a whole number"},
        {{"--hangup", "later"}, "--hangup: expected ati, listing, update, transfer:N or verdict"},
        {{"--nak-blocks", "1,,2"}, "--nak-blocks: expected a whole number"},
        {{"--on-ati", "OK\\q"}, "unknown escape \\q"},
        {{"--on-ati", "\\x4"}, "\\x needs two hex digits"},
        {{"--report"}, "--report needs an argument"},
        {{"extra"}, "unexpected argument \"extra\""},
        {{"--link", dir / "file"}, "exists and is not a symbolic link"},
    };
    struct statfs tty_class {};
    if (::statfs("/sys/class/tty", &tty_class) == 0 && tty_class.f_type != TMPFS_MAGIC) {
        cases.push_back({{"--sysfs"}, "/sys/class/tty is not a tmpfs"});
    }
    struct statfs sys {};
    if (::statfs("/sys", &sys) == 0 && sys.f_type != TMPFS_MAGIC) {
        cases.push_back(
            {{"--usb", "usb-serial"}, "/sys is not a tmpfs: --usb only works in a private mount namespace"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(run_command(executable_command("modem-sim", c.arguments), dir / "out"), 2);
        const std::string out = read_file(dir / "out");
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_EQ(read_file(dir / "file"), "not a link");
}

TEST(ModemSim, AnswersCommandsAsConfigured)
{
    SKIP_WITHOUT_MODEM_SIM();
    SimProcess sim({"--echo", "--on-ati", "\\r\\nX\\x41\\\\\\t\\r\\nOK\\r\\n", "--on-listing", ""});
    sim.send("ATI\r\n");
    EXPECT_EQ(sim.receive_through({"OK\r\n"}), "ATI\r\r\nXA\\\t\r\nOK\r\n");
    sim.send("AT\r\n");
    EXPECT_EQ(sim.receive_through({"OK\r\n"}), "AT\r\r\nOK\r\n");
    sim.send("AT+CSQ\r\n");
    EXPECT_EQ(sim.receive_through({"ERROR\r\n"}), "AT+CSQ\r\r\nERROR\r\n");
    sim.send("AT+ULSTFILE=1,\"RAMDUMP\"\r\n"); // silence: only the echo
    EXPECT_EQ(sim.receive_through({"\"\r"}), "AT+ULSTFILE=1,\"RAMDUMP\"\r");
    EXPECT_EQ(sim.receive(500), "");
}

TEST(ModemSim, SplitAnswerArrivesInPiecesApart)
{
    SKIP_WITHOUT_MODEM_SIM();
    SimProcess sim({"--split", "5:100"});
    sim.send("ATI\r\n");
    const auto pieces = sim.receive_timed("OK\r\n");
    std::string all;
    for (const auto &piece : pieces) {
        all += piece.second;
    }
    EXPECT_EQ(all, default_ati);
    ASSERT_GE(pieces.size(), 2u);
    // Pieces of 5 bytes with a pause of 100 ms between two of them: the last cannot come sooner
    // after the command than all the pauses.
    const long long pauses = static_cast<long long>((default_ati.size() + 4) / 5 - 1);
    EXPECT_GE(pieces.back().first, pauses * 100 - 20);
}

TEST(ModemSim, UnsolicitedTextComesBeforeTheNextAnswer)
{
    SKIP_WITHOUT_MODEM_SIM();
    SimProcess sim({"--unsolicited", "\\r\\n+CREG: 1\\r\\n"});
    sim.send("ATI\r\n");
    EXPECT_EQ(sim.receive_timed("OK\r\n").front().second.substr(0, 2), "\r\n");
    sim.send("AT\r\n");
    EXPECT_EQ(sim.receive_through({"OK\r\n"}), "\r\n+CREG: 1\r\n\r\nOK\r\n");
}

// A host that only opens and closes the tty (stty, a probe) leaves the session running; one that
// spoke and closes it ends it, and the link, the device directory and the ready file go away.
TEST(ModemSim, EndsWhenTheHostClosesTheLineAfterSpeaking)
{
    SKIP_WITHOUT_MODEM_SIM();
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sys").c_str(), 0755), 0);
    SimProcess sim({"--link", dir / "ttyACM0", "--sysfs-root", dir / "sys", "--record", dir / "record"});
    const std::string name = sim.tty().substr(sim.tty().rfind('/') + 1);
    EXPECT_EQ(std::filesystem::read_symlink(dir / "ttyACM0").string(), sim.tty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / ("sys/" + name + "/device")));

    ::close(::open(sim.tty().c_str(), O_RDWR | O_NOCTTY));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(::kill(sim.pid(), 0), 0) << "a host that only opened the line ended the session";

    sim.send("ATI\r\n");
    EXPECT_EQ(sim.receive_through({"OK\r\n"}), default_ati);
    sim.close_line();
    EXPECT_EQ(sim.wait(), 0) << sim.log();
    EXPECT_EQ(sim.report().at("end"), "host-closed");
    EXPECT_EQ(sim.report().at("phase"), "ati");
    EXPECT_EQ(read_file(dir / "record"), "ATI\r\n");
    EXPECT_FALSE(exists(dir / "ttyACM0"));
    EXPECT_FALSE(exists(dir / ("sys/" + name)));
    EXPECT_FALSE(exists(sim.dir() / "ready"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "sys"));
}

TEST(ModemSim, TerminationSignalEndsTheSessionWithStatus0)
{
    SKIP_WITHOUT_MODEM_SIM();
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        SimProcess sim({"--link", dir / "ttyACM0"});
        ::kill(sim.pid(), signal);
        EXPECT_EQ(sim.wait(), 0) << sim.log();
        EXPECT_EQ(sim.report().at("end"), "signal");
        EXPECT_FALSE(exists(dir / "ttyACM0"));
    }
}

// The record holds every byte the host wrote, the last ones too: a signal that ends the session
// right after the host's last write (its process ended) still finds them on the line, unread while
// the modem takes the bytes before them at the line's speed, and records them.
TEST(ModemSim, SignalRightAfterTheHostsLastWriteLeavesItInTheRecord)
{
    SKIP_WITHOUT_MODEM_SIM();
    TempDir dir;
    SimProcess sim({"--baud", "300", "--record", dir / "record"});
    const std::string first(60, 'a'); // 2 s at 300 baud; no line end, so no command to answer
    const std::string last(20, 'b');
    sim.send(first);
    ASSERT_TRUE(eventually([&] { return read_file(dir / "record") == first; }, 5000)) << sim.log();
    sim.send(last);
    ::kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.wait(), 0) << sim.log();
    EXPECT_EQ(read_file(dir / "record"), first + last);
}

TEST(ModemSim, StillRunningAtItsTimeoutEndsWithStatus3)
{
    SKIP_WITHOUT_MODEM_SIM();
    SimProcess sim({"--timeout", "1"});
    EXPECT_EQ(sim.wait(std::chrono::seconds(20)), 3) << sim.log();
    EXPECT_EQ(sim.report().at("end"), "timeout");
}

// The modem checks the received data against the checksum sent with AT+UFWUPD, trying each number
// of trailing pad bytes (26) up to 127, so an image that itself ends in 26 is still found exactly.
// When the image matches it answers OK and its device directory goes away and comes back.
TEST(ModemSim, ChecksTheImageThenRestarts)
{
    SKIP_WITHOUT_MODEM_SIM();
    struct Case {
        const char *name;
        std::size_t size;
        std::size_t trailing_pad_bytes; // bytes of 26 at the end of the image itself
        bool checksum_matches;
        bool upper_case;
    };
    const std::vector<Case> cases = {
        {"short last block", 1000, 5, true, false},
        {"whole 1024-byte blocks ending in 26", 2048, 3, true, false},
        {"128-byte blocks, last one full of 26", 1024 + 256, 128, true, false},
        {"checksum in capitals", 700, 0, true, true},
        {"another image's checksum", 1000, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::mkdir((dir / "sys").c_str(), 0755), 0);
        SimProcess sim({"--sysfs-root", dir / "sys", "--power-off-delay", "200", "--power-on-delay", "400",
                        "--save", dir / "saved"});
        const std::string name = sim.tty().substr(sim.tty().rfind('/') + 1);
        const std::string device = dir / ("sys/" + name + "/device");

        std::string image = pattern(c.size, 3);
        image.replace(image.size() - c.trailing_pad_bytes, c.trailing_pad_bytes,
                      std::string(c.trailing_pad_bytes, '\x1a'));
        write_file(dir / "image", image);
        std::string checksum = md5sum_of(c.checksum_matches ? dir / "image" : source_path("CMakeLists.txt"));
        if (c.upper_case) {
            for (char &ch : checksum) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
        }

        const std::string verdict = update_through(sim, image, checksum);
        const auto report = sim.report();
        EXPECT_EQ(report.at("image_received"), "1");
        EXPECT_EQ(report.at("checksum"), checksum);
        const std::string saved = read_file(dir / "saved");
        EXPECT_EQ(saved.substr(0, image.size()), image);
        EXPECT_EQ(saved.size(), (image.size() + 127) / 128 * 128);
        if (c.checksum_matches) {
            EXPECT_EQ(verdict, "\r\nOK\r\n");
            EXPECT_EQ(report.at("image_verified"), "1");
            EXPECT_EQ(report.at("image_size"), std::to_string(image.size()));
            EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(device); }, 5000));
            EXPECT_TRUE(eventually([&] { return std::filesystem::is_directory(device); }, 5000));
            EXPECT_TRUE(eventually([&] { return sim.report().at("restarted") == "1"; }, 5000));
        } else {
            EXPECT_EQ(verdict, "\r\nERROR\r\n");
            EXPECT_EQ(report.at("image_verified"), "0");
            EXPECT_EQ(report.at("verdict"), "error");
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            EXPECT_TRUE(std::filesystem::is_directory(device));
            EXPECT_EQ(sim.report().at("powered_off"), "0");
        }
    }
}

// The fault lines of a session's log, without their timestamps.
std::vector<std::string> fault_lines(const std::string &log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (const auto at = line.find(" fault: ");
            line.rfind("modem-sim: ", 0) == 0 && at != std::string::npos) {
            lines.push_back(line.substr(at + 1));
        }
    }
    return lines;
}

TEST(ModemSim, SameSeedInjectsTheSameFaults)
{
    SKIP_WITHOUT_MODEM_SIM();
    const std::string image = pattern(30'000, 5);
    TempDir dir;
    write_file(dir / "image", image);
    const std::string checksum = md5sum_of(dir / "image");
    XmodemOptions quick;
    quick.ack_timeout = 200; // a dropped ACK costs the sender its wait
    std::vector<std::vector<std::string>> faults;
    for (const char *seed : {"11", "11", "12"}) {
        SimProcess sim({"--flip-rate", "0.3", "--drop-ack-rate", "0.1", "--seed", seed, "--no-power-off"});
        EXPECT_EQ(update_through(sim, image, checksum, quick), "\r\nOK\r\n");
        EXPECT_EQ(sim.report().at("image_verified"), "1");
        sim.close_line();
        EXPECT_EQ(sim.wait(), 0);
        faults.push_back(fault_lines(sim.log()));
        EXPECT_EQ(sim.report().at("faults_injected"), std::to_string(faults.back().size()));
    }
    EXPECT_GE(faults[0].size(), 3u);
    EXPECT_EQ(faults[0], faults[1]);
    EXPECT_NE(faults[0], faults[2]);
}

// Two modem-sims on one sysfs tree (--sysfs-root) are two modems, each on its own port with its own
// serial and ttys; a third one on a port or bus of theirs is refused. A restart under a held tty
// comes back past the other's numbers, under the next devnum of the bus; each one's end takes away
// only its own entries, the last one's the whole device tree.
TEST(ModemSim, TwoModemsShareOneSysfsTree)
{
    SKIP_WITHOUT_MODEM_SIM();
    TempDir dir;
    const std::string sys = dir / "sys";
    ASSERT_EQ(::mkdir(sys.c_str(), 0755), 0);
    const std::string bus = sys + "/devices/modem-sim/usb2";
    auto first = std::make_unique<SimProcess>(std::vector<std::string>{
        "--usb", "usb-serial", "--sysfs-root", sys, "--power-off-delay", "100", "--power-on-delay", "300"});
    SimProcess second({"--usb", "usb-serial", "--sysfs-root", sys, "--usb-port", "2", "--serial",
                       "SIM4G00002", "--first-tty", "4"});
    // The ttys in class/tty, each as "<name> <its USB device>".
    const auto ttys = [&sys] {
        std::vector<std::string> found;
        for (const auto &entry : std::filesystem::directory_iterator(sys + "/class/tty")) {
            const std::string target = std::filesystem::read_symlink(entry.path()).string();
            const std::string below = "devices/modem-sim/usb2/";
            const auto at = target.find(below);
            found.push_back(entry.path().filename().string() + " " +
                            (at == std::string::npos ? target : target.substr(at + below.size(), 3)));
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> both = {"ttyUSB0 2-1", "ttyUSB1 2-1", "ttyUSB2 2-1", "ttyUSB3 2-1",
                                           "ttyUSB4 2-2", "ttyUSB5 2-2", "ttyUSB6 2-2", "ttyUSB7 2-2"};
    EXPECT_EQ(ttys(), both);
    EXPECT_EQ(read_file(bus + "/2-1/serial"), "SIM4G00001\n");
    EXPECT_EQ(read_file(bus + "/2-2/serial"), "SIM4G00002\n");
    EXPECT_EQ(read_file(bus + "/2-1/devnum"), "2\n");
    EXPECT_EQ(read_file(bus + "/2-2/devnum"), "3\n");
    EXPECT_EQ(second.report().at("tty"), "ttyUSB6");

    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } refused[] = {
        {{"--usb", "usb-serial", "--serial", "SIM4G00003"},
         "port 1 of bus 2 has another modem-sim's modem: give this one another --usb-port or --usb-bus"},
        {{"--usb", "usb-serial", "--usb-port", "1", "--usb-bus", "4"},
         "bus 4 is another modem-sim's USB 3 bus; this modem's buses are 4 (USB 2) and 6 (USB 3): choose "
         "another --usb-bus"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--sysfs-root", sys});
        EXPECT_EQ(run_command(executable_command("modem-sim", arguments), dir / "out"), 2);
        EXPECT_EQ(read_file(dir / "out"), "modem-sim: " + std::string(c.message) + "\n");
    }
    EXPECT_EQ(ttys(), both);

    // The first modem restarts with its tty held (here): back as ttyUSB8..11.
    const std::string image = pattern(3000, 7);
    write_file(dir / "image", image);
    EXPECT_EQ(update_through(*first, image, md5sum_of(dir / "image")), "\r\nOK\r\n");
    EXPECT_TRUE(eventually([&] { return first->report().at("restarted") == "1"; }, 5000));
    EXPECT_EQ(first->report().at("tty"), "ttyUSB10");
    EXPECT_EQ(ttys(), (std::vector<std::string>{"ttyUSB10 2-1", "ttyUSB11 2-1", "ttyUSB4 2-2", "ttyUSB5 2-2",
                                                "ttyUSB6 2-2", "ttyUSB7 2-2", "ttyUSB8 2-1", "ttyUSB9 2-1"}));
    EXPECT_EQ(read_file(bus + "/2-1/devnum"), "4\n");
    EXPECT_EQ(read_file(bus + "/2-1/serial"), "SIM4G00001\n");

    ::kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->wait(), 0) << first->log();
    first.reset();
    EXPECT_EQ(ttys(), (std::vector<std::string>{"ttyUSB4 2-2", "ttyUSB5 2-2", "ttyUSB6 2-2", "ttyUSB7 2-2"}));
    EXPECT_FALSE(exists(bus + "/2-1"));
    EXPECT_EQ(read_file(bus + "/2-2/serial"), "SIM4G00002\n");
    EXPECT_EQ(read_file(bus + "/idProduct"), "0002\n");

    ::kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.wait(), 0) << second.log();
    EXPECT_TRUE(ttys().empty());
    EXPECT_FALSE(exists(sys + "/devices/modem-sim"));
    EXPECT_TRUE(std::filesystem::is_empty(sys + "/dev/char"));
}

// The restarted modem, after a whole update through the real updater: restarted_modem.sh plays an
// updater confirming the new firmware on the tty that came back, reached at /dev/<its name>: "AT"
// once a second until an OK line, then "ATI". The node's device number is the one sysfs gives for
// the tty; what the host sends goes to record-after, the update's record stays the update's. The
// cases run side by side.
TEST(ModemSim, RestartedModemAnswersOnTheTtyThatCameBack)
{
    SKIP_WITHOUT_SIMULATION();
    Package package;
    package.write(pattern(5000), targets);
    // Where the tty came back, what the script got there and what the report says.
    struct Case {
        const char *name;
        std::vector<std::string> sim_options;
        std::string node = "/dev/ttyACM0";    // the tty that came back
        std::string nodes = "/dev/ttyACM0\n"; // the ttys in /dev then (and whether the old tty is gone)
        bool held = false;                    // a program holds the tty through the restart
        std::string early = {};               // the answer to the first ATs ("": none)
        int most_early = 0;                   // how many get it at most (at least one when some may)
        std::string ati = old_ati;            // the answer to ATI; "": no OK ever, after 3 ATs
        std::string firmware = "new";
    };
    // Silent or answering ERROR for 4 s after the restart: the first AT comes a second or two after
    // it (the updater looks once a second), the next ones a second apart.
    const std::vector<Case> cases = {
        {.name = "as before the update", .sim_options = {"--usb", "cdc-acm"}},
        {.name = "new identification",
         .sim_options = {"--usb", "usb-serial", "--on-ati-after", new_ati},
         .node = "/dev/ttyUSB2",
         .nodes = "/dev/ttyUSB0\n/dev/ttyUSB1\n/dev/ttyUSB2\n/dev/ttyUSB3\n",
         .ati = new_ati},
        {.name = "fallback to the old firmware",
         .sim_options = {"--usb", "cdc-acm", "--on-ati-after", new_ati, "--fallback"},
         .firmware = "old"},
        {.name = "silent at first",
         .sim_options = {"--usb", "cdc-acm", "--at-ready-delay", "4000"},
         .most_early = 4},
        {.name = "ERROR at first",
         .sim_options = {"--usb", "cdc-acm", "--at-error-after-restart", "4000"},
         .early = R"(\r\nERROR\r\n)",
         .most_early = 4},
        {.name = "never answers",
         .sim_options = {"--usb", "cdc-acm", "--silent-after-restart"},
         .most_early = 3,
         .ati = ""},
        // Its old tty held, the modem comes back as ttyACM1; the old one is gone.
        {.name = "renamed",
         .sim_options = {"--usb", "cdc-acm", "--on-ati-after", new_ati},
         .node = "/dev/ttyACM1",
         .nodes = "/dev/ttyACM1\nold tty gone\n",
         .held = true,
         .ati = new_ati},
    };
    TempDir scratch;
    std::vector<std::future<UpdateRun>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const std::string nodes = scratch / std::to_string(i);
        const std::string command =
            std::string(c.held ? "exec 3<>@TTY@; " : "") + shell_command("modem-flasher") +
            " -a @TTY@ 1 @FIRMWARE@ && { ls /dev/ttyACM* /dev/ttyUSB* 2>/dev/null; test -e "
            "@TTY@ || echo old tty gone; } >" +
            nodes + " && bash " + source_path("tests/e2e/restarted_modem.sh") + " " + c.node +
            (c.ati.empty() ? " 3" : " 10");
        runs.push_back(std::async(std::launch::async, [&package, &c, command] {
            return run_update(package, c.sim_options, 90, {}, {"/bin/bash", "-c", command});
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const UpdateRun run = runs[i].get();
        EXPECT_EQ(run.status, c.ati.empty() ? 1 : 0) << run.describe();
        EXPECT_EQ(read_file(scratch / std::to_string(i)), c.nodes);
        const std::string updated = start_message + transmitted + restarted +
                                    (c.held ? "The modem's tty is now " + c.node + "\n" : std::string());
        ASSERT_EQ(run.out.substr(0, updated.size()), updated) << run.describe();
        std::istringstream talk(run.out.substr(updated.size()));
        std::string line;
        // The node is the tty sysfs names by its device number.
        std::getline(talk, line);
        char number[32] = {};
        char in_sysfs[32] = {};
        char named[64] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "node %31s sysfs %31s char %63s", number, in_sysfs, named), 3)
            << line;
        EXPECT_EQ(std::string(in_sysfs), number);
        EXPECT_EQ("/dev/" + std::string(named), c.node);
        // The ATs the modem did not answer yet, then OK and ATI.
        int ats = 0;
        int early = 0;
        while (std::getline(talk, line) && line.rfind("AT ", 0) == 0) {
            ++ats;
            if (line == "AT [" + c.early + "]") {
                ++early;
            } else {
                EXPECT_EQ(line, R"(AT [\r\nOK\r\n])");
                EXPECT_EQ(ats, early + 1) << "an AT that was not answered after one that was";
            }
        }
        EXPECT_GE(early, c.most_early > 0 ? 1 : 0);
        EXPECT_LE(early, c.most_early);
        if (c.ati.empty()) {
            EXPECT_EQ(ats, 3);
            EXPECT_TRUE(talk.eof()) << line;
        } else {
            EXPECT_EQ(line, "ATI [" + c.ati + "]");
            EXPECT_FALSE(std::getline(talk, line)) << line;
        }
        // What the restarted modem got and answered; the update's record ends with the transfer.
        std::string commands;
        std::string sent;
        for (int n = 0; n < ats; ++n) {
            commands += n == 0 ? "AT" : " AT";
            sent += "AT\r\n";
        }
        if (!c.ati.empty()) {
            commands += " ATI";
            sent += ATI;
        }
        EXPECT_EQ(run.report.at("after_commands"), commands);
        EXPECT_EQ(run.report.at("after_answered"),
                  std::to_string((c.early.empty() ? 0 : early) + (c.ati.empty() ? 0 : 2)));
        EXPECT_EQ(run.report.at("firmware"), c.firmware);
        EXPECT_EQ(run.record_after, sent);
        ASSERT_FALSE(run.record.empty());
        EXPECT_EQ(run.record.substr(0, dialogue(package).size()), dialogue(package));
        EXPECT_EQ(run.record.back(), '\x04') << "the update's record goes on after its EOT";
    }
}

} // namespace
} // namespace mf::testing
