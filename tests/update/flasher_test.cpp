// The update sequence `flasher` as a whole: the package checked before the tty, the phases in order.
#include "flasher.h"
#include "harness/line.h"
#include "harness/peer.h"
#include "harness/update.h"
#include "signals.h"
#include "status.h"
#include "text.h"
#include "xmodem.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

// The image of the version tests, and the update command that names its checksum.
const std::string NEW_IMAGE = "new image";
const std::string COMMAND = update_command(md5_hex(NEW_IMAGE));

// Checksum, targets, firmware, the firmware's MD5, tty: the first problem in this order is the one
// reported, and a broken package is reported before the tty is touched (that nothing then reaches a
// tty behind the device path is checked through the executable, in the e2e package tests).
TEST(Flasher, PackageProblemsAreReportedInOrderBeforeTheTty)
{
    const std::string short_sum = "0123456789abcdef0123456789abcde\n";
    const std::string image_sum = md5_hex("image") + "\n";
    enum class Firmware { none, image, directory };
    const struct {
        bool checksum;
        std::string checksum_content;
        bool targets;
        Firmware firmware;
        std::string expected;          // %s: the package directory
        const char *version = nullptr; // the content of the file "version", if any
    } cases[] = {
        {false, "", false, Firmware::none,
         "Cannot open file \"%s/checksum.txt\". Error No such file or directory\n"},
        {true, short_sum, false, Firmware::none, "Invalid checksum. Expected 32 byte MD5 hash\n"},
        {true, image_sum, false, Firmware::none,
         "Cannot open file \"%s/targets\". Error No such file or directory\n"},
        {true, image_sum, true, Firmware::none,
         "Cannot open %s/firmware. Error: No such file or directory\n"},
        {true, image_sum, true, Firmware::directory, "Cannot read %s/firmware. Error: Is a directory\n"},
        {true, std::string(GOOD_CHECKSUM) + "\n", true, Firmware::image,
         "Checksum mismatch. The MD5 of %s/firmware is " + md5_hex("image") + ", checksum.txt says " +
             GOOD_CHECKSUM + "\n"},
        {true, image_sum, true, Firmware::image,
         "Cannot open serial device /nonexistent/ttyX. Error: No such file or directory\n"},
        // The optional version after the targets, before the image.
        {true, image_sum, true, Firmware::none, "Invalid version. Expected one line of text, found none\n",
         ""},
        {true, image_sum, true, Firmware::image,
         "Invalid version. Expected one line of text, found several\n", "1.0\n2.0\n"},
        {true, image_sum, true, Firmware::none, "Cannot open %s/firmware. Error: No such file or directory\n",
         "2.0\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        if (c.checksum) {
            write_file(dir / "checksum.txt", c.checksum_content);
        }
        if (c.targets) {
            write_file(dir / "targets", "");
        }
        if (c.firmware == Firmware::image) {
            write_file(dir / "firmware", "image");
        } else if (c.firmware == Firmware::directory) {
            fs::create_directory(dir / "firmware");
        }
        if (c.version != nullptr) {
            write_file(dir / "version", c.version);
        }
        EXPECT_EQ(fatal_message([&] { flasher("/nonexistent/ttyX", dir.path().c_str()); }),
                  format_str(c.expected.c_str(), dir.path().c_str()));
    }
}

// The whole sequence on a tty found in cooked mode: the phases in order, each message, the image
// delivered, the restart followed in sysfs, and the tty's own settings back at the end.
TEST(Flasher, RunsTheWholeSequence)
{
    TempDir package;
    const std::string image = pattern(5000);
    // In capitals, as some tools write it: the digits reach the modem as they stand.
    std::string checksum = md5_hex(image);
    std::transform(checksum.begin(), checksum.end(), checksum.begin(),
                   [](char c) { return std::toupper(c); });
    make_package(package.path(), image, checksum + "\r\n", "NBX-5\nSIM-4G\n");
    PtyPair pty = PtyPair::open(/*raw=*/false);
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);
    TempDir sysfs;
    const std::string name = fs::path(pty.slave_path).filename();
    fs::create_directories(sysfs / name);
    write_file(sysfs / name + "/device", ""); // not a directory: gone and back at once
    FlasherOptions options = fast_options();
    options.restart.sysfs_tty = sysfs.path().c_str();

    Received received;
    Peer peer(pty.master.get(), [&](Peer &modem) {
        modem.expect("ATI\r\n");
        modem.send("SimCell\r\nSIM-4G-00B\r\nOK\r\n");
        modem.expect(LISTING);
        modem.send("+ULSTFILE: \"ramdump\",12\r\nOK\r\n");
        modem.expect(update_command(checksum));
        modem.send("ONGOING\r\n");
        if (!xmodem_receive(modem.fd(), received.fd.get(), receiver_options())) {
            throw std::runtime_error("receive failed");
        }
        modem.send("OK\r\n");
    });
    const SaidMessages said;
    const std::string message =
        fatal_message([&] { flasher(pty.slave_path.c_str(), package.path().c_str(), options); });
    const std::string out = said.text();
    EXPECT_EQ(message, "(no failure)");
    EXPECT_EQ(out, start_message + transmitted + restarted);
    EXPECT_EQ(peer.finish(), update_dialogue(checksum));
    EXPECT_EQ(peer.error(), "");
    EXPECT_EQ(received.content(), image + std::string(120, '\x1a'));
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// The modem's answers to ATI before and after the update.
const std::string OLD_ID = "\r\nSimCell SIM-4G\r\nRevision: 1.0\r\n\r\nOK\r\n";
const std::string NEW_ID = "\r\nSimCell SIM-4G\r\nRevision: 2.0\r\n\r\nOK\r\n";
const std::string NOW_RUNS = "The modem now runs firmware 2.0.\n";
const std::string NO_ANSWER = "The modem did not answer after its restart: firmware 2.0 is not confirmed.\n";
const std::string NOT_OFF = "Wait for wwan modem to power off\nModem did not power off in time.\n";
const std::string INTERRUPTED = "(interrupted)";

// How the modem's device behaves in the stand-in sysfs once the image is accepted.
enum class Restart {
    at_once,    // gone and back at the first look
    never_off,  // stays
    never_back, // gone from the start, never back
};

struct VersionRun {
    std::string message; // of the Fatal thrown, "(no failure)", or INTERRUPTED
    std::string out;
    std::string wire; // every byte the modem got, but the image's frames
    std::string peer_error;
    Outcome outcome = Outcome::unchanged;
    long long elapsed_ms = 0;
};

// A whole update with a package for "SIM-4G" with `version` (none: without the file). The modem
// answers ATI with `identification` and, when `sends_image`, takes the image and accepts it; then
// its device does what `restart` says (`ticks` being the watch's durations) while `after` plays the
// modem (`tty`: the test's own descriptor of the tty).
VersionRun update_with_version(const std::optional<std::string> &version, const std::string &identification,
                               bool sends_image, Restart restart,
                               const std::function<void(Peer &, int tty)> &after = {}, int ticks = 5)
{
    TempDir package;
    make_package(package.path(), NEW_IMAGE, md5_hex(NEW_IMAGE), "SIM-4G\n");
    if (version) {
        write_file(package / "version", *version + "\n");
    }
    PtyPair pty = PtyPair::open();
    TempDir sysfs;
    const std::string name = fs::path(pty.slave_path).filename();
    if (restart == Restart::at_once) {
        fs::create_directories(sysfs / name);
        write_file(sysfs / name + "/device", ""); // not a directory: gone and back at once
    } else if (restart == Restart::never_off) {
        fs::create_directories(sysfs / name + "/device");
    }
    FlasherOptions options = fast_options();
    options.restart.sysfs_tty = sysfs.path().c_str();
    options.restart.power_off_duration = ticks;
    options.restart.power_on_duration = ticks;

    const int tty = pty.slave.get();
    Peer peer(pty.master.get(), [&](Peer &modem) {
        modem.expect(ATI);
        modem.send(identification);
        if (!sends_image) {
            return;
        }
        modem.expect(LISTING);
        modem.send("+ULSTFILE: \"RAMDUMP\",1\r\nOK\r\n");
        modem.expect(COMMAND);
        modem.send("ONGOING\r\n");
        Received received;
        if (!xmodem_receive(modem.fd(), received.fd.get(), receiver_options())) {
            throw std::runtime_error("receive failed");
        }
        modem.send("OK\r\n");
        if (after) {
            after(modem, tty);
        }
    });
    status().reset();
    VersionRun run;
    const SaidMessages said;
    const auto start = Clock::now();
    try {
        run.message =
            fatal_message([&] { flasher(pty.slave_path.c_str(), package.path().c_str(), options); });
    } catch (const Interrupted &) {
        run.message = INTERRUPTED;
    }
    run.elapsed_ms = ms_since(start);
    run.out = said.text();
    run.wire = peer.finish();
    run.peer_error = peer.error();
    run.outcome = status().outcome();
    return run;
}

// What a run with the result `message` prints of it: a Fatal's message is printed by flasher itself,
// before the tty is released.
std::string reported(const std::string &message)
{
    return message == "(no failure)" || message == INTERRUPTED ? "" : message;
}

// Answers the first "AT" with OK (after `before`, if given) and ATI with `identification`.
std::function<void(Peer &, int)> answers(const std::string &identification,
                                         const std::function<void(Peer &)> &before = {})
{
    return [=](Peer &modem, int) {
        if (before) {
            before(modem);
        }
        modem.expect("AT\r\n");
        modem.send("\r\nOK\r\n");
        modem.expect(ATI);
        modem.send(identification);
    };
}

// The count of "AT" commands at the start of `wire`, and what follows them.
std::pair<int, std::string> ats_then(std::string_view wire)
{
    int count = 0;
    while (wire.starts_with("AT\r\n")) {
        wire.remove_prefix(4);
        ++count;
    }
    return {count, std::string(wire)};
}

// With a version in the package the run ends by what the modem shows: before anything is sent
// (already current), or after the restart watch, on the tty opened again, when it answers.
// Without one, everything after the watch is as it always was.
TEST(Flasher, ConfirmsTheVersionAfterTheRestart)
{
    const std::string dialogue = update_dialogue(md5_hex(NEW_IMAGE));
    const std::string back = start_message + transmitted + restarted;
    const auto silent_then = [](int ms) { return [ms](Peer &) { Peer::pause(ms); }; };
    const auto errors_then = [](Peer &modem) {
        for (int i = 0; i < 3; ++i) {
            modem.expect("AT\r\n");
            modem.send("\r\nERROR\r\n");
        }
    };
    const struct {
        const char *name;
        std::optional<std::string> version;
        std::string identification;
        Restart restart;
        std::function<void(Peer &, int)> after;
        std::string out;
        std::string message;
        int min_ats, max_ats;  // "AT"s after the update dialogue
        std::string wire_tail; // after them
        Outcome outcome;
    } cases[] = {
        {"no version",
         std::nullopt,
         OLD_ID,
         Restart::at_once,
         {},
         back,
         "(no failure)",
         0,
         0,
         "",
         Outcome::accepted},
        {"no version, did not power off",
         std::nullopt,
         OLD_ID,
         Restart::never_off,
         {},
         start_message + transmitted + NOT_OFF,
         "(no failure)",
         0,
         0,
         "",
         Outcome::accepted},
        {"no version, not back",
         std::nullopt,
         OLD_ID,
         Restart::never_back,
         {},
         start_message + transmitted + powered_off,
         not_powered_on,
         0,
         0,
         "",
         Outcome::unknown},
        {"shown after the restart", "2.0", OLD_ID, Restart::at_once, answers(NEW_ID), back + NOW_RUNS,
         "(no failure)", 1, 1, ATI, Outcome::confirmed},
        {"fell back to its old image", "2.0", OLD_ID, Restart::at_once, answers(OLD_ID), back,
         "The modem restarted with other firmware: SimCell SIM-4G | Revision: 1.0\n", 1, 1, ATI,
         Outcome::not_confirmed},
        {"2.01 is not 2.0", "2.0", OLD_ID, Restart::at_once,
         answers("SimCell SIM-4G\r\nRevision: 2.01\r\nOK\r\n"), back,
         "The modem restarted with other firmware: SimCell SIM-4G | Revision: 2.01\n", 1, 1, ATI,
         Outcome::not_confirmed},
        {"ATI refused", "2.0", OLD_ID, Restart::at_once, answers("\r\nERROR\r\n"), back,
         "The modem restarted with other firmware: ERROR\n", 1, 1, ATI, Outcome::not_confirmed},
        {"silent for 350 ms, then answers", "2.0", OLD_ID, Restart::at_once,
         answers(NEW_ID, silent_then(350)), back + NOW_RUNS, "(no failure)", 3, 6, ATI, Outcome::confirmed},
        {"ERROR three times, then answers", "2.0", OLD_ID, Restart::at_once, answers(NEW_ID, errors_then),
         back + NOW_RUNS, "(no failure)", 4, 4, ATI, Outcome::confirmed},
        {"never answers",
         "2.0",
         OLD_ID,
         Restart::at_once,
         {},
         back,
         NO_ANSWER,
         10,
         16,
         "",
         Outcome::not_confirmed},
        {"did not power off, then shows it", "2.0", OLD_ID, Restart::never_off, answers(NEW_ID),
         start_message + transmitted + NOT_OFF + NOW_RUNS, "(no failure)", 1, 1, ATI, Outcome::confirmed},
        {"did not power off, the old answer", "2.0", OLD_ID, Restart::never_off, answers(OLD_ID),
         start_message + transmitted + NOT_OFF,
         "The modem restarted with other firmware: SimCell SIM-4G | Revision: 1.0\n", 1, 1, ATI,
         Outcome::not_confirmed},
        {"not back: nothing to confirm",
         "2.0",
         OLD_ID,
         Restart::never_back,
         {},
         start_message + transmitted + powered_off,
         not_powered_on,
         0,
         0,
         "",
         Outcome::unknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const VersionRun run = update_with_version(c.version, c.identification, true, c.restart, c.after);
        EXPECT_EQ(run.message, c.message);
        EXPECT_EQ(run.out, c.out + reported(c.message));
        ASSERT_TRUE(run.wire.starts_with(dialogue)) << run.wire;
        const auto [ats, tail] = ats_then(std::string_view(run.wire).substr(dialogue.size()));
        EXPECT_GE(ats, c.min_ats);
        EXPECT_LE(ats, c.max_ats);
        EXPECT_EQ(tail, c.wire_tail);
        EXPECT_EQ(run.peer_error, "");
        EXPECT_EQ(run.outcome, c.outcome);
        if (c.message == NO_ANSWER) {
            EXPECT_GE(run.elapsed_ms, fast_options().confirm_answer_limit);
        }
    }
}

// A modem that already shows the package's version is left alone after ATI.
TEST(Flasher, ModemAlreadyRunningTheVersionGetsNothingMore)
{
    const VersionRun run = update_with_version("2.0", NEW_ID, false, Restart::at_once);
    EXPECT_EQ(run.message, "(no failure)");
    EXPECT_EQ(run.out, "The modem already runs firmware 2.0.\n");
    EXPECT_EQ(run.wire, ATI);
    EXPECT_EQ(run.peer_error, "");
    EXPECT_EQ(run.outcome, Outcome::already_current);

    // Another version shown, or none given: the update goes on.
    EXPECT_EQ(update_with_version("2.0", OLD_ID, true, Restart::at_once, answers(NEW_ID)).outcome,
              Outcome::confirmed);
    EXPECT_EQ(update_with_version(std::nullopt, NEW_ID, true, Restart::at_once).outcome, Outcome::accepted);
}

// The tty opened again for the confirmation is locked as the first one was.
TEST(Flasher, ConfirmationLocksTheTtyAgain)
{
    int lock_result = 0;
    int lock_error = 0;
    const VersionRun run =
        update_with_version("2.0", OLD_ID, true, Restart::at_once, [&](Peer &modem, int tty) {
            modem.expect("AT\r\n");
            const Fd other(::open(("/proc/self/fd/" + std::to_string(tty)).c_str(), O_RDWR | O_NOCTTY));
            lock_result = ::flock(other.get(), LOCK_EX | LOCK_NB);
            lock_error = errno;
            answers(NEW_ID)(modem, tty);
        });
    EXPECT_EQ(run.message, "(no failure)");
    EXPECT_EQ(lock_result, -1);
    EXPECT_EQ(lock_error, EWOULDBLOCK);
}

// A termination signal during the watch or the confirmation: with a version, one line saying where
// the run stood; without, the silent end it always had. The outcome tells whether the modem was away.
TEST(Flasher, SignalDuringTheWatchOrTheConfirmation)
{
    const InterruptHandlers handlers;
    const pthread_t tool = ::pthread_self();
    const auto signal_after = [tool](const std::function<void(Peer &)> &first) {
        return [=](Peer &modem, int) {
            first(modem);
            ::pthread_kill(tool, SIGTERM);
        };
    };
    const auto in_watch = signal_after([](Peer &) { Peer::pause(200); });
    const auto in_confirmation = signal_after([](Peer &modem) { modem.expect("AT\r\n"); });
    const std::string watch =
        "The modem accepted the image; the wait for its restart was interrupted by SIGTERM.\n";
    const struct {
        const char *name;
        std::optional<std::string> version;
        Restart restart;
        std::function<void(Peer &, int)> after;
        std::string out;
        std::string message;
        Outcome outcome;
    } cases[] = {
        {"away", "2.0", Restart::never_back, in_watch, powered_off, watch, Outcome::unknown},
        {"not yet away", "2.0", Restart::never_off, in_watch, "Wait for wwan modem to power off\n", watch,
         Outcome::accepted},
        {"in the confirmation", "2.0", Restart::at_once, in_confirmation, restarted,
         "The modem accepted the image; its confirmation was interrupted by SIGTERM.\n", Outcome::accepted},
        {"away, no version", std::nullopt, Restart::never_back, in_watch, powered_off, INTERRUPTED,
         Outcome::unknown},
        {"not yet away, no version", std::nullopt, Restart::never_off, in_watch,
         "Wait for wwan modem to power off\n", INTERRUPTED, Outcome::accepted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_interrupt();
        const VersionRun run = update_with_version(c.version, OLD_ID, true, c.restart, c.after, 1000);
        EXPECT_EQ(run.message, c.message);
        EXPECT_EQ(run.out, start_message + transmitted + c.out + reported(c.message));
        EXPECT_EQ(run.outcome, c.outcome);
        EXPECT_LT(run.elapsed_ms, 5000); // the watch's 10 s were cut short
    }
}

} // namespace
} // namespace mf::testing
