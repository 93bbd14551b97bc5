// Hostile package and device paths, through the real executable: missing, empty, huge, binary,
// unreadable, FIFO, directory, socket, symbolic-link loop and over-long paths. Each ends at once with a
// clear message and exit status 1 and, when the package is at fault, not one byte reaches the tty.
#include "file.h"
#include "flasher.h"
#include "harness/line.h"
#include "harness/peer.h"
#include "harness/sim.h"
#include "harness/status.h"
#include "harness/update.h"
#include "package.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

// A sparse file of 3 GB: costs no disk, but a reader that trusts the size would take 3 GB.
void make_huge(const std::string &path)
{
    const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), 3LL * 1024 * 1024 * 1024), 0);
}

std::string binary_bytes()
{
    std::string bytes;
    for (int i = 0; i < 1024; ++i) {
        bytes += static_cast<char>(i * 37 + 1);
    }
    return bytes;
}

// Runs the updater on the tty `device` with the image path `image`; when `unprivileged`, as
// the user nobody, so that file permissions hold even when the tests run as root.
ProcessResult run_flasher(const std::string &device, const std::string &image, bool unprivileged = false)
{
    std::vector<std::string> command = executable_command("modem-flasher", {"-a", device, "modem", image});
    std::string program = command.front();
    if (unprivileged && ::geteuid() == 0) {
        // A copy in a directory anyone may enter: the build tree may lie where nobody cannot.
        static const TempDir public_dir;
        static const std::string copy = [] {
            ::chmod(public_dir.path().c_str(), 0755);
            fs::copy_file(executable_path("modem-flasher"), public_dir / "modem-flasher");
            ::chmod((public_dir / "modem-flasher").c_str(), 0755);
            return public_dir / "modem-flasher";
        }();
        std::replace(command.begin(), command.end(), executable_path("modem-flasher"), copy);
        command.insert(command.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        program = "/usr/bin/setpriv";
    } else if (program == executable_path("modem-flasher")) {
        command.front() = "modem-flasher";
    }
    Child child(program, command);
    return child.finish(20000);
}

// A complete package below a directory whose path is longer than 4200 characters. Returns that
// directory's path.
std::string make_deep_package(const std::string &base)
{
    return make_long_directory(base, 4201,
                               {{"checksum.txt", GOOD_CHECKSUM}, {"targets", "x"}, {"firmware", "x"}});
}

struct Case {
    const char *name;
    const char *file;                              // in the package
    std::function<void(const std::string &)> make; // replaces the file at this path
    std::string expected;                          // %s: the file's path
    bool unprivileged = false;
};

TEST(UpdaterPackage, EveryBrokenFileFailsBeforeTheTty)
{
    const auto fifo = [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); };
    const auto directory = [](const std::string &path) { fs::create_directory(path); };
    const auto loop = [](const std::string &path) { fs::create_symlink(path, path); };
    const auto socket = [](const std::string &path) { // its node stays when the socket is closed
        const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    };
    const auto unreadable = [](const std::string &path) {
        write_file(path, "0123456789abcdef0123456789abcdef\n");
        ::chmod(path.c_str(), 0);
    };
    const auto content = [](std::string bytes) {
        return [bytes](const std::string &path) { write_file(path, bytes); };
    };
    const std::string text_open = "Cannot open file \"%s\". Error ";
    const std::string text_read = "Cannot read file \"%s\". Error ";
    const std::string image_open = "Cannot open %s. Error: ";
    const std::string image_read = "Cannot read %s. Error: ";
    const std::string bad_checksum = "Invalid checksum. Expected 32 byte MD5 hash\n";
    const Case cases[] = {
        {"missing", "checksum.txt", nullptr, text_open + "No such file or directory\n"},
        {"empty", "checksum.txt", content(""), bad_checksum},
        {"too short", "checksum.txt", content("bad\n"), bad_checksum},
        {"huge", "checksum.txt", make_huge, text_read + "File too large\n"},
        {"binary", "checksum.txt", content(binary_bytes()), bad_checksum},
        {"binary, NUL first", "checksum.txt", content(std::string(1, '\0') + GOOD_CHECKSUM), bad_checksum},
        {"unreadable", "checksum.txt", unreadable, text_open + "Permission denied\n", true},
        {"FIFO", "checksum.txt", fifo, text_read + "not a regular file\n"},
        {"directory", "checksum.txt", directory, text_read + "Is a directory\n"},
        {"link loop", "checksum.txt", loop, text_open + "Too many levels of symbolic links\n"},
        {"missing", "targets", nullptr, text_open + "No such file or directory\n"},
        {"huge", "targets", make_huge, text_read + "File too large\n"},
        {"unreadable", "targets", unreadable, text_open + "Permission denied\n", true},
        {"FIFO", "targets", fifo, text_read + "not a regular file\n"},
        {"directory", "targets", directory, text_read + "Is a directory\n"},
        {"link loop", "targets", loop, text_open + "Too many levels of symbolic links\n"},
        // The optional version: no file is no fault, a file that is not one line of text is.
        {"empty", "version", content(" \r\n"), "Invalid version. Expected one line of text, found none\n"},
        {"several lines", "version", content("2.0\n2.1\n"),
         "Invalid version. Expected one line of text, found several\n"},
        {"escape sequence", "version", content("2.0\x1b[2J\n"),
         "Invalid version. Expected printable ASCII text, found the byte \\x1b\n"},
        {"huge", "version", make_huge, text_read + "File too large\n"},
        {"unreadable", "version", unreadable, text_open + "Permission denied\n", true},
        {"FIFO", "version", fifo, text_read + "not a regular file\n"},
        {"directory", "version", directory, text_read + "Is a directory\n"},
        {"link loop", "version", loop, text_open + "Too many levels of symbolic links\n"},
        {"missing", "firmware", nullptr, image_open + "No such file or directory\n"},
        {"unreadable", "firmware", unreadable, image_open + "Permission denied\n", true},
        {"FIFO", "firmware", fifo, image_open + "not a regular file\n"},
        {"link loop", "firmware", loop, image_open + "Too many levels of symbolic links\n"},
        // It opens, and fails at the first read for its MD5.
        {"directory", "firmware", directory, image_read + "Is a directory\n"},
        {"link to /dev/null", "firmware",
         [](const std::string &path) { fs::create_symlink("/dev/null", path); },
         image_open + "not a regular file\n"},
        {"socket", "firmware", socket, image_open + "No such device or address\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755); // the unprivileged runs must reach the package
        make_package(dir.path(), "image");
        write_file(dir / "image.bin", "image");
        const std::string path = dir / c.file;
        fs::remove(path);
        if (c.make) {
            c.make(path);
        }
        PtyPair pty = PtyPair::open();
        Peer modem(pty.master.get(), [](Peer &) {});
        // The image path names another file of the package (only its directory counts), so a
        // broken firmware is met where the package is read, not where the command line is
        // checked (see ImagePathThatCannotBeResolved).
        const auto start = Clock::now();
        const ProcessResult result = run_flasher(pty.slave_path, dir / "image.bin", c.unprivileged);
        // Before any wait for the modem could end: nothing waits on the file (opening a FIFO with
        // no writer would, without end).
        EXPECT_LT(ms_since(start), AT_RESPONSE_TIMEOUT);
        EXPECT_EQ(result.out, format_str(c.expected.c_str(), path.c_str()));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(modem.finish(), "");
    }
}

// Only 32 hexadecimal digits (either case) go into the update command. Anything that could end
// the command line early, chain another command or break quoting is refused before the tty is
// opened, with the checksum message.
TEST(UpdaterPackage, ChecksumThatIsNoMd5NeverReachesTheModem)
{
    const std::string sum = GOOD_CHECKSUM;
    const struct {
        const char *name;
        std::string content;
    } refused[] = {
        {"carriage return starting a second command", "0123456789abcdef\rAT+CFUN=15\r0123\n"},
        {"line feed starting a second command", "0123456789abcdef\nAT+CFUN=15\n0123\n"},
        {"semicolon chaining a command", "0123456789abcdef0123456;+CFUN=15\n"},
        {"quote", "0123456789abcdef0123456789abcde\"\n"},
        {"blank inside", "0123456789abcdef 123456789abcdef\n"},
        {"letter beyond f", sum.substr(0, 31) + "g\n"},
        {"byte above 127", sum.substr(0, 31) + "\xe4\n"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        // 32 characters after trimming: only what they are is wrong.
        std::string trimmed = c.content;
        trim_str(trimmed);
        ASSERT_EQ(trimmed.size(), 32u);
        TempDir dir;
        make_package(dir.path(), "image", c.content);
        PtyPair pty = PtyPair::open();
        Peer modem(pty.master.get(), [](Peer &) {});
        const ProcessResult result = run_flasher(pty.slave_path, dir / "firmware");
        EXPECT_EQ(result.out, "Invalid checksum. Expected 32 byte MD5 hash\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(modem.finish(), "");
    }

    // Upper- and mixed-case digits pass and reach the modem as they stand.
    std::string mixed = md5_hex("image");
    for (std::size_t i = 0; i < mixed.size(); i += 2) {
        mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    }
    ASSERT_NE(mixed, md5_hex("image"));
    TempDir dir;
    make_package(dir.path(), "image", "  " + mixed + "\r\n", "NBX-5\n");
    PtyPair pty = PtyPair::open();
    Peer modem(pty.master.get(), [&](Peer &peer) { // a NAK: no CRC mode, the run ends
        answer_until_cancelled(peer, "SimCell NBX-520A\r\nOK\r\n", mixed, NAK);
    });
    const ProcessResult result = run_flasher(pty.slave_path, dir / "firmware");
    EXPECT_EQ(modem.finish(300), update_dialogue(mixed) + cancel_sequence());
    EXPECT_EQ(modem.error(), "");
    EXPECT_EQ(result.out, start_message + "XModem receiver does not support xmodem-crc\n"
                                          "Error in xmodem transmission\n");
    EXPECT_EQ(result.status, 1);
}

// The package's files are looked at with stat before they are opened: a device in the place of
// one is refused with that file's message and never opened (opening a device can have effects: a
// tape rewinds, a modem port raises DTR). Whether the updater opened it shows as an open event
// on the device's node.
TEST(UpdaterPackage, DeviceNodeInThePackageIsNeverOpened)
{
    struct Case {
        const char *name;
        const char *file;
        bool node; // a device node made with mknod (root only), else a symbolic link to a pty
        std::string expected;
    };
    const std::string text_read = "Cannot read file \"%s\". Error not a regular file\n";
    const std::string image_open = "Cannot open %s. Error: not a regular file\n";
    const Case cases[] = {
        {"link to a tty", "checksum.txt", false, text_read},
        {"link to a tty", "targets", false, text_read},
        {"link to a tty", "firmware", false, image_open},
        {"character device node", "checksum.txt", true, text_read},
        {"character device node", "targets", true, text_read},
        {"character device node", "firmware", true, image_open},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.name);
        if (c.node && ::geteuid() != 0) {
            continue; // mknod needs root; the links above stand for it
        }
        TempDir dir;
        make_package(dir.path(), "image", {}, "NBX-5\n");
        write_file(dir / "image.bin", "image");
        const std::string path = dir / c.file;
        fs::remove(path);
        PtyPair device = PtyPair::open(); // what the package's file leads to
        std::string watched = device.slave_path;
        if (c.node) {
            struct stat null {};
            ASSERT_EQ(::stat("/dev/null", &null), 0);
            ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0644, null.st_rdev), 0);
            watched = path;
        } else {
            fs::create_symlink(device.slave_path, path);
        }
        const Fd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(events);
        ASSERT_GE(::inotify_add_watch(events.get(), watched.c_str(), IN_OPEN), 0);
        const auto opened = [&] {
            alignas(inotify_event) char buffer[4096];
            return ::read(events.get(), buffer, sizeof buffer) > 0;
        };

        PtyPair pty = PtyPair::open();
        Peer modem(pty.master.get(), [](Peer &) {});
        const ProcessResult result = run_flasher(pty.slave_path, dir / "image.bin");
        EXPECT_EQ(result.out, format_str(c.expected.c_str(), path.c_str()));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(modem.finish(), "");
        EXPECT_FALSE(opened()) << "the updater opened the device";
        // The watch does see an open of the node.
        const Fd probe(::open(watched.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(probe);
        EXPECT_TRUE(opened());
    }
}

// The image is checked against checksum.txt before the tty is opened (against modem-sim): an image
// that is not the one the checksum names (another one, one cut a byte short as by an interrupted
// download) is refused with both digests, and not a byte reaches the modem, which is never spoken
// to. An image that matches goes out and is verified by the modem, an empty one too (a transfer
// of no blocks).
TEST(UpdaterPackage, ImageMustHaveTheMd5OfItsChecksum)
{
    SKIP_WITHOUT_SIMULATION();
    const std::string image = pattern(20'000);
    const struct {
        const char *name;
        std::string image;    // the package's firmware
        std::string checksum; // its checksum.txt
        bool accepted;
    } cases[] = {
        {"right MD5", image, md5_hex(image), true},
        {"wrong MD5", image, md5_hex("another image"), false},
        {"image one byte short", image.substr(0, image.size() - 1), md5_hex(image), false},
        {"empty image with its MD5", "", md5_hex(""), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Package package;
        package.write(c.image, "SimCell SIM-4G\n", c.checksum);
        TempDir scratch;
        const UpdateRun run =
            run_update(package, {}, 90, {}, flasher_with_status(scratch / "status", UPDATE_ARGUMENTS));
        EXPECT_EQ(status_outcome(read_file(scratch / "status")), c.accepted ? "accepted" : "unchanged");
        if (c.accepted) {
            EXPECT_EQ(run.status, 0) << run.describe();
            EXPECT_EQ(run.out, start_message + transmitted + restarted);
            EXPECT_EQ(run.record.substr(0, dialogue(package).size()), dialogue(package));
            EXPECT_EQ(run.report.at("image_verified"), "1");
            EXPECT_EQ(run.report.at("image_size"), std::to_string(c.image.size()));
        } else {
            EXPECT_EQ(run.status, 1) << run.describe();
            EXPECT_EQ(run.out, "Checksum mismatch. The MD5 of " + package.firmware() + " is " +
                                   md5_hex(c.image) + ", checksum.txt says " + c.checksum + "\n");
            EXPECT_EQ(run.record, "");
            EXPECT_EQ(run.report.at("phase"), "waiting");
        }
    }
}

// The image path on the command line is resolved first, so a missing image, a link loop or a
// path beyond the 4095 characters a path may have fail there, before the package is read.
TEST(UpdaterPackage, ImagePathThatCannotBeResolved)
{
    TempDir dir;
    make_package(dir.path(), "image");
    fs::remove(dir / "firmware");
    fs::create_symlink(dir / "firmware", dir / "firmware");
    fs::create_symlink(dir / "absent", dir / "dangling");

    // A real package whose path is longer than 4095 characters.
    const std::string deep = make_deep_package(dir.path());

    const struct {
        std::string image;
        const char *error;
    } cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir / "dangling", "No such file or directory"},
        {dir / "firmware", "Too many levels of symbolic links"},
        {deep + "/firmware", "File name too long"},
    };
    for (const auto &c : cases) {
        PtyPair pty = PtyPair::open();
        Peer modem(pty.master.get(), [](Peer &) {});
        const ProcessResult result = run_flasher(pty.slave_path, c.image);
        EXPECT_EQ(result.out, std::string("Invalid firmware file. Error: ") + c.error + "\n") << c.image;
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(modem.finish(), "");
    }
}

// Whatever stands at the device path, if it is not a character device it is refused at opening
// and nothing is written to it: a regular file keeps its content, a FIFO receives no AT command.
TEST(UpdaterPackage, DeviceOnlyACharacterDeviceIsOpened)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    make_package(dir.path(), "image");
    const std::string device = dir / "ttyUSB9";
    const std::string not_a_tty = "Inappropriate ioctl for device";
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *error;
    } cases[] = {
        {"missing", nullptr, "No such file or directory"},
        {"empty file", [](const std::string &p) { write_file(p, ""); }, not_a_tty.c_str()},
        {"binary file", [](const std::string &p) { write_file(p, binary_bytes()); }, not_a_tty.c_str()},
        {"huge file", make_huge, not_a_tty.c_str()},
        {"FIFO", [](const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, not_a_tty.c_str()},
        {"directory", [](const std::string &p) { fs::create_directory(p); }, "Is a directory"},
        {"link loop", [](const std::string &p) { fs::create_symlink(p, p); },
         "Too many levels of symbolic links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(device);
        if (c.make) {
            c.make(device);
        }
        struct stat before {};
        const bool exists = ::lstat(device.c_str(), &before) == 0;
        Fd fifo_reader;
        if (exists && S_ISFIFO(before.st_mode)) {
            fifo_reader.reset(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
        const ProcessResult result = run_flasher(device, dir / "firmware");
        EXPECT_EQ(result.out, "Cannot open serial device " + device + ". Error: " + c.error + "\n");
        EXPECT_EQ(result.status, 1);
        struct stat after {};
        if (exists && S_ISREG(before.st_mode)) {
            ASSERT_EQ(::stat(device.c_str(), &after), 0);
            EXPECT_EQ(after.st_size, before.st_size);
        }
        if (fifo_reader) {
            char byte;
            EXPECT_EQ(::read(fifo_reader.get(), &byte, 1), 0) << "something was written into the FIFO";
        }
    }

    // A tty the user may not open.
    {
        PtyPair pty = PtyPair::open();
        ::chmod(pty.slave_path.c_str(), 0);
        Peer modem(pty.master.get(), [](Peer &) {});
        const ProcessResult result = run_flasher(pty.slave_path, dir / "firmware", true);
        EXPECT_EQ(result.out, "Cannot open serial device " + pty.slave_path + ". Error: Permission denied\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(modem.finish(), "");
    }

    // A device path beyond 4095 characters whose first 4095 name a tty that is there: cut to fit a
    // buffer, it would update that modem. It is refused whole, with nothing sent.
    {
        PtyPair pty = PtyPair::open();
        Peer modem(pty.master.get(), [](Peer &) {});
        std::string long_device = pty.slave_path.substr(1);
        while (long_device.size() + 2 <= 4094) {
            long_device.insert(0, "./");
        }
        long_device.insert(0, std::string(4095 - long_device.size(), '/')); // "/" or "//"
        ASSERT_EQ(long_device.size(), 4095u);
        long_device += "x"; // no tty is named so: whole, the path names nothing
        const ProcessResult result = run_flasher(long_device, dir / "firmware");
        EXPECT_EQ(result.out, "Cannot open serial device " + long_device + ". Error: File name too long\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(modem.finish(), "");
    }
}

// Empty or binary targets are not judged before the modem is asked: the identification runs,
// nothing matches, and nothing follows ATI.
TEST(UpdaterPackage, TargetsThatMatchNothingStopAfterTheIdentification)
{
    for (const std::string &targets : {std::string(), std::string("\n\n\n"), std::string(1, '\0') + "NBX",
                                       std::string("\xff\xfe\x80\x81")}) {
        TempDir dir;
        make_package(dir.path(), "image", {}, targets);
        PtyPair pty = PtyPair::open();
        Peer modem(pty.master.get(), [](Peer &peer) {
            peer.expect("ATI\r\n");
            peer.send("SimCell NBX-520A\r\nOK\r\n");
        });
        const ProcessResult result = run_flasher(pty.slave_path, dir / "firmware");
        EXPECT_EQ(result.out, "This modem does not match any of the specified targets\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(modem.finish(), "ATI\r\n");
        EXPECT_EQ(modem.error(), "");
    }
}

} // namespace
} // namespace mf::testing
