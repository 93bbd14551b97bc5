// The command line, through the real executable: forms, usage, messages, exit status, paths.
#include "harness/peer.h"
#include "harness/update.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

// Turns an argument list into a label for failure messages. Each argument has its own brackets, so
// an empty one or one with spaces can still be told apart: {"-a", "x"} gives " [-a] [x]", and an
// empty list gives an empty label.
std::string joined(const std::vector<std::string> &args)
{
    std::string text;
    for (const auto &arg : args) {
        text += " [" + arg + "]";
    }
    return text;
}

// The parent directory does not exist either, so opening this path fails with ENOENT. The tests
// use that failure as proof that a run accepted its arguments and its package, because a broken
// package is reported before the device is opened.
const std::string NO_TTY = "/nonexistent/ttyX";
const std::string NO_TTY_MESSAGE =
    "Cannot open serial device /nonexistent/ttyX. Error: No such file or directory\n";
const std::string BAD_CHECKSUM_MESSAGE = "Invalid checksum. Expected 32 byte MD5 hash\n";

// Options are scanned in order, and whichever of -h and a bad option comes first decides the
// outcome. Once -h is met, a later unknown option, a missing value or a wrong number of arguments
// no longer matters.
TEST(UpdaterCommandLine, HelpBeforeAnythingInvalidWins)
{
    // Tests that give the child an argv[0] of their own start with this guard.
    SKIP_WITHOUT_ARGV0();
    const std::string name = "/opt/flash/bin/flash-it";
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"-h", "-x"},
        {"-h", "-a"},
        {"-a", "/dev/ttyACM0", "-h", "1", "2", "3"},
        {"id", "image", "-h"},
    };
    for (const auto &args : cases) {
        const ProcessResult result = run_flasher(args, "", name);
        EXPECT_EQ(result.status, 0) << joined(args);
        EXPECT_EQ(result.out, usage_text(name)) << joined(args);
        EXPECT_EQ(result.err, "") << joined(args);
    }
}

// The counterpart of the help test: in the first case -x comes before -h, so the error wins. The
// getopt diagnostic goes to standard error and the usage to standard output, which is why the two
// streams are compared separately.
TEST(UpdaterCommandLine, InvalidOptionPrintsUsageWithStatus1)
{
    SKIP_WITHOUT_ARGV0();
    const std::string name = "flash-it";
    const struct {
        std::vector<std::string> args;
        std::string diagnostic;
    } cases[] = {
        {{"-x", "-h"}, name + ": invalid option -- 'x'\n"},
        {{"-a", "/dev/ttyACM0", "id", "image", "-q"}, name + ": invalid option -- 'q'\n"},
        {{"id", "image", "-a"}, name + ": option requires an argument -- 'a'\n"},
    };
    for (const auto &c : cases) {
        const ProcessResult result = run_flasher(c.args, "", name);
        EXPECT_EQ(result.status, 1) << joined(c.args);
        EXPECT_EQ(result.out, usage_text(name)) << joined(c.args);
        EXPECT_EQ(result.err, c.diagnostic) << joined(c.args);
    }
}

// With -a exactly two positional arguments are accepted; without it, one or two get past this
// check and three do not. Neither "--" nor a value attached to -a counts as positional.
TEST(UpdaterCommandLine, MissingPositionalArgument)
{
    // No argv[0] is passed to these runs, so the usage is expected to show the executable's own
    // path.
    const std::string name = executable_path("modem-flasher");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-a", "/dev/ttyACM0"},
        {"--"},
        {"-a/dev/ttyACM0"},
        {"-a", "/dev/ttyACM0", "image"},
        {"-a", "/dev/ttyACM0", "id", "image", "extra"},
        {"id", "image", "extra"},
        {"-a", "/dev/ttyACM0", "--", "image"},
    };
    for (const auto &args : cases) {
        const ProcessResult result = run_flasher(args);
        EXPECT_EQ(result.status, 1) << joined(args);
        EXPECT_EQ(result.out, "missing positional argument\n" + usage_text(name)) << joined(args);
        EXPECT_EQ(result.err, "") << joined(args);
    }
}

TEST(UpdaterCommandLine, DeviceIsRequiredBeforeTheImageIsLookedAt)
{
    // Two arguments without -a are read as id and image, not as a device. The image does not
    // exist, so a run that looked at it first would print a different message.
    const ProcessResult result = run_flasher({"id", "/nonexistent/image"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "device is required\n" + usage_text(executable_path("modem-flasher")));
    EXPECT_EQ(result.err, "");
}

TEST(UpdaterCommandLine, OptionsAndArgumentsInAnyOrder)
{
    TempDir dir;
    // The package has to be valid, or each run would stop at a package error and show nothing
    // about how the device was parsed.
    make_package(dir.path());
    const std::string image = dir / "firmware";
    const std::vector<std::vector<std::string>> cases = {
        {"-a", NO_TTY, "id", image},
        {"id", image, "-a", NO_TTY},
        {"id", "-a", NO_TTY, image},
        {"-a" + NO_TTY, "id", image},
        {"-a", "/first/tty", "id", image, "-a", NO_TTY}, // a later -a replaces an earlier one
        {"-a", NO_TTY, "--", "id", image},
        {"-a", NO_TTY, "--", "-h", image}, // after "--", "-h" is the id
    };
    for (const auto &args : cases) {
        const ProcessResult result = run_flasher(args);
        EXPECT_EQ(result.status, 1) << joined(args);
        EXPECT_EQ(result.out, NO_TTY_MESSAGE) << joined(args);
        EXPECT_EQ(result.err, "") << joined(args);
    }
}

// The single argument is the device; the image is `firmware` beside the program as invoked.
TEST(UpdaterCommandLine, OneArgumentFormTakesTheFirmwareBesideTheProgram)
{
    SKIP_WITHOUT_ARGV0();
    TempDir dir;
    const std::string good = dir / "good";
    const std::string bad = dir / "bad";
    const std::string empty = dir / "empty";
    make_package(good);
    // With its newline the string is 32 bytes long, so a check that counted raw bytes would accept
    // it.
    make_package(bad, "image", "0123456789abcdef0123456789abcde\n"); // 31 characters
    fs::create_directories(empty);
    for (const auto &package : {good, bad, empty}) {
        // The links share one real executable but sit in different packages. The expected messages
        // differ per package, so the firmware must be looked up beside the link, not beside its
        // target.
        fs::create_symlink(executable_path("modem-flasher"), package + "/modem-flasher");
    }
    const struct {
        std::string program; // executed and given as argv[0]
        std::string argv0;
        std::string cwd;
        std::string out;
    } cases[] = {
        {good + "/modem-flasher", good + "/modem-flasher", "", NO_TTY_MESSAGE},
        {bad + "/modem-flasher", bad + "/modem-flasher", "", BAD_CHECKSUM_MESSAGE},
        // Started by bare name: the working directory holds the package.
        {bad + "/modem-flasher", "modem-flasher", bad, BAD_CHECKSUM_MESSAGE},
        {good + "/modem-flasher", "modem-flasher", good, NO_TTY_MESSAGE},
        {empty + "/modem-flasher", empty + "/modem-flasher", "",
         "Invalid firmware file. Error: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        const ProcessResult result = run_executable(c.program, {NO_TTY}, c.cwd, c.argv0);
        // The working directory is part of the label because two cases have the same argv[0].
        EXPECT_EQ(result.status, 1) << c.argv0 << " in " << c.cwd;
        EXPECT_EQ(result.out, c.out) << c.argv0 << " in " << c.cwd;
        EXPECT_EQ(result.err, "") << c.argv0 << " in " << c.cwd;
    }
}

// The package directory is the directory of the image path with every link followed.
TEST(UpdaterCommandLine, PackageDirectoryIsTheResolvedImagesDirectory)
{
    TempDir temp;
    // Expected messages contain resolved paths, so the root must be free of links itself, even if
    // the temporary directory is reached through one.
    const std::string root = fs::canonical(temp.path()).string();
    // This makes the chosen directory visible: taking root as the package gives the checksum
    // message, while taking root/pkg gets as far as the device. For root/link, the device message
    // therefore proves that the link was followed.
    write_file(root + "/checksum.txt", "too short\n"); // root itself is a broken package
    make_package(root + "/pkg");
    make_package(root + "/other"); // then its firmware is taken away
    fs::remove(root + "/other/firmware");
    // This file must exist for its path to resolve, but only its directory matters: the error
    // names the missing firmware beside it.
    write_file(root + "/other/image.bin", "not the image that is sent");
    fs::create_symlink(root + "/pkg/firmware", root + "/link");
    const struct {
        std::string image;
        std::string cwd;
        std::string out;
    } cases[] = {
        {root + "/pkg/firmware", "", NO_TTY_MESSAGE},
        {root + "/pkg", "", BAD_CHECKSUM_MESSAGE}, // names the package: its parent is taken
        {root + "/pkg/", "", BAD_CHECKSUM_MESSAGE},
        {root + "/link", "", NO_TTY_MESSAGE}, // the link's target decides
        {root + "/pkg/missing.bin", "", "Invalid firmware file. Error: No such file or directory\n"},
        {root + "/other/image.bin", "",
         "Cannot open " + root + "/other/firmware. Error: No such file or directory\n"},
        {"image.bin", root + "/other",
         "Cannot open " + root + "/other/firmware. Error: No such file or directory\n"},
        {"../pkg/firmware", root + "/other", NO_TTY_MESSAGE},
    };
    for (const auto &c : cases) {
        const ProcessResult result = run_flasher({"-a", NO_TTY, "id", c.image}, c.cwd);
        EXPECT_EQ(result.status, 1) << c.image;
        EXPECT_EQ(result.out, c.out) << c.image;
    }
}

// The device path is resolved when it can be; otherwise it is passed on as given, never cut.
TEST(UpdaterCommandLine, DevicePathIsResolvedOrPassedOnUnchanged)
{
    TempDir temp;
    const std::string root = fs::canonical(temp.path()).string();
    make_package(root + "/pkg");
    // A directory stands in for the device, so opening it fails with "Is a directory". That
    // differs from the error for a missing path, and the message shows which path was really
    // opened.
    fs::create_directories(root + "/devices/ttyACM0");
    fs::create_symlink(root + "/devices/ttyACM0", root + "/modem");
    // The target is never created, so resolving fails and the message must name the link, not
    // root/devices/gone.
    fs::create_symlink(root + "/devices/gone", root + "/dangling");
    std::string long_path = "/nonexistent";
    // Starts at 12 characters and grows by 9, ending at 5007, beyond Linux's PATH_MAX of 4096.
    // Each component is short, so the error comes from the total length, and a truncated copy
    // would show up in the compared message.
    while (long_path.size() < 5000) {
        long_path += "/abcdefgh";
    }
    const struct {
        std::string device;
        std::string cwd;
        std::string out;
    } cases[] = {
        {root + "/modem", "",
         "Cannot open serial device " + root + "/devices/ttyACM0. Error: Is a directory\n"},
        {"devices/ttyACM0", root,
         "Cannot open serial device " + root + "/devices/ttyACM0. Error: Is a directory\n"},
        {root + "/dangling", "",
         "Cannot open serial device " + root + "/dangling. Error: No such file or directory\n"},
        {"no-such-tty", root, "Cannot open serial device no-such-tty. Error: No such file or directory\n"},
        {long_path, "", "Cannot open serial device " + long_path + ". Error: File name too long\n"},
    };
    for (const auto &c : cases) {
        const ProcessResult result = run_flasher({"-a", c.device, "id", root + "/pkg/firmware"}, c.cwd);
        EXPECT_EQ(result.status, 1) << c.device;
        EXPECT_EQ(result.out, c.out) << c.device;
    }
}

// With standard output on a pipe, a message printed before a long wait is readable at once: here
// the modem accepts the update command and then never asks for the image.
TEST(UpdaterCommandLine, MessagesReachAPipeWhenPrinted)
{
    TempDir dir;
    make_package(dir.path());
    PtyPair pty = PtyPair::open();
    // The script must follow the updater's order of commands, as each reply lets it go on to the
    // next. It ends after ONGOING, leaving the updater waiting with its message already printed.
    Peer peer(pty.master.get(), [](Peer &modem) {
        modem.expect("ATI\r\n");
        modem.send("SimCell SIM-4G\r\nOK\r\n");
        modem.expect(LISTING);
        modem.send("+ULSTFILE: 1\r\nOK\r\n");
        modem.expect(update_command(md5_hex("firmware image"))); // make_package()'s image
        modem.send("ONGOING\r\n");
    });
    const std::vector<std::string> command = flasher_command({"-a", pty.slave_path, "id", dir / "firmware"});
    Child child(command.front(), command);
    // Standard output on a pipe is normally fully buffered and written out at exit, so the text
    // has to be seen while the child is still alive; the running() check confirms that it is.
    EXPECT_TRUE(child.wait_for_output(start_message, 4000));
    EXPECT_TRUE(child.running());
    // SIGKILL cannot be caught, so no exit-time flush can add output. What finish() returns was
    // written before this point.
    child.kill(SIGKILL);
    const ProcessResult result = child.finish();
    EXPECT_EQ(result.out, start_message);
    // Death by a signal is reported the way shells do it, here 128 + 9 = 137.
    EXPECT_EQ(result.status, 128 + SIGKILL);
    peer.finish();
    EXPECT_EQ(peer.error(), "");
}

} // namespace
} // namespace mf::testing
