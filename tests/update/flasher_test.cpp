// The update sequence `flasher` as a whole: the package checked before the tty, the phases in order.
#include "flasher.h"
#include "harness/line.h"
#include "harness/peer.h"
#include "harness/update.h"
#include "text.h"
#include "xmodem.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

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
        std::string expected; // %s: the package directory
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
    CaptureStdout();
    const std::string message =
        fatal_message([&] { flasher(pty.slave_path.c_str(), package.path().c_str(), options); });
    const std::string out = GetCapturedStdout();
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

} // namespace
} // namespace mf::testing
