// The restart watch over a stand-in for /sys/class/tty in a temporary directory.
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core_support.h"
#include "flasher.h"

namespace mf::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using namespace std::chrono_literals;

const std::string WAIT_OFF = "Wait for wwan modem to power off\n";
const std::string OFF = "Device powered off. Wait for it to power back on again.\n";
const std::string BACK = "Modem was successfully restarted\n";
const std::string NOT_OFF = "Modem did not power off in time.\n";
const std::string NOT_BACK = "Modem did not power back on in time.\n";

struct Watch {
    std::string message; // of the Fatal thrown, or "(no failure)"
    std::string out;
    long long elapsed_ms;
};

// Watches ttyACM0 under `sysfs` while `meanwhile` (if any) changes the tree on another thread.
// With `tty_device`, `sysfs`/dev/char holds the entries by device number.
Watch watch(const TempDir& sysfs, int off, int on, std::chrono::milliseconds tick,
            const std::function<void()>& meanwhile = {}, const char* name = "ttyACM0", dev_t tty_device = 0)
{
    RestartOptions options;
    const std::string dev_char = sysfs / "dev/char";
    options.sysfs_tty = sysfs.path().c_str();
    options.sysfs_dev_char = dev_char.c_str();
    options.power_off_duration = off;
    options.power_on_duration = on;
    options.tick = tick;
    std::thread helper;
    if (meanwhile) {
        helper = std::thread(meanwhile);
    }
    Watch result;
    CaptureStdout();
    const auto start = Clock::now();
    result.message = fatal_message([&] { wait_for_modem_restart(name, options, tty_device); });
    result.elapsed_ms = ms_since(start);
    result.out = GetCapturedStdout();
    if (helper.joinable()) {
        helper.join();
    }
    return result;
}

void after(std::chrono::milliseconds delay, const std::function<void()>& change)
{
    std::this_thread::sleep_for(delay);
    change();
}

// With durations 0 nothing sleeps; with 1 exactly one sleep happens before giving up.
TEST(WaitForModemRestart, GivesUpAfterItsDuration)
{
    for (const int duration : {0, 1}) {
        TempDir sysfs;
        fs::create_directories(sysfs / "ttyACM0/device");
        const Watch stays = watch(sysfs, duration, 5, 1000ms);
        EXPECT_EQ(stays.message, "(no failure)"); // only reported
        EXPECT_EQ(stays.out, WAIT_OFF + NOT_OFF);
        EXPECT_GE(stays.elapsed_ms, duration * 1000 - 50) << duration;
        EXPECT_LT(stays.elapsed_ms, duration * 1000 + 600) << duration;

        fs::remove_all(sysfs / "ttyACM0");
        const Watch gone = watch(sysfs, 5, duration, 1000ms);
        EXPECT_EQ(gone.message, NOT_BACK);
        EXPECT_EQ(gone.out, WAIT_OFF + OFF); // already gone: the power-off watch did not sleep
        EXPECT_GE(gone.elapsed_ms, duration * 1000 - 50) << duration;
        EXPECT_LT(gone.elapsed_ms, duration * 1000 + 600) << duration;
    }
}

// Each watch looks once more after its last sleep: a change within the last second is seen.
TEST(WaitForModemRestart, LooksAgainAfterTheLastSleep)
{
    TempDir sysfs;
    const std::string device = sysfs / "ttyACM0/device";
    fs::create_directories(device);
    const Watch result = watch(sysfs, 1, 1, 1000ms, [&] {
        after(500ms, [&] { fs::remove(device); });
        after(1000ms, [&] { fs::create_directories(device); });
    });
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, WAIT_OFF + OFF + BACK);
}

// Anything at the path that is not a directory means off for the first watch and on for the second.
TEST(WaitForModemRestart, NotADirectoryIsOffAndOnAtOnce)
{
    TempDir sysfs;
    fs::create_directories(sysfs / "ttyACM0");
    write_file(sysfs / "ttyACM0/device", "");
    const Watch result = watch(sysfs, 5, 5, 1000ms);
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, WAIT_OFF + OFF + BACK);
    EXPECT_LT(result.elapsed_ms, 500);
}

// The tty's link is followed at the start: the modem may come back under another tty name, but
// its physical device directory returns.
TEST(WaitForModemRestart, FollowsThePhysicalDevice)
{
    TempDir sysfs;
    const std::string physical = sysfs / "devices/usb1/1-1";
    fs::create_directories(physical);
    fs::create_directories(sysfs / "ttyACM0");
    fs::create_directory_symlink("../devices/usb1/1-1", sysfs / "ttyACM0/device");
    const Watch result = watch(sysfs, 40, 40, 50ms, [&] {
        after(100ms, [&] {
            fs::remove_all(sysfs / "ttyACM0");
            fs::remove_all(physical);
        });
        after(200ms, [&] { fs::create_directories(physical); });
    });
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, WAIT_OFF + OFF + BACK);
}

// A link that does not resolve at the start is watched as it is.
TEST(WaitForModemRestart, UnresolvedLinkIsWatchedAsGiven)
{
    TempDir sysfs;
    const Watch result = watch(sysfs, 40, 40, 50ms, [&] {
        after(300ms, [&] { fs::create_directories(sysfs / "ttyACM0/device"); });
    });
    EXPECT_EQ(result.message, "(no failure)");
    EXPECT_EQ(result.out, WAIT_OFF + OFF + BACK);
    EXPECT_GE(result.elapsed_ms, 250);
}

// The entry for the opened tty's device number is the modem's own, whatever the device node is
// called and whichever tty has that name. /sys/dev/char/166:0 links to the tty's class directory,
// whose "device" leads to the physical device, as in the kernel's sysfs.
TEST(WaitForModemRestart, FindsTheEntryByDeviceNumber)
{
    const dev_t modem = makedev(166, 0);
    const struct {
        const char* name;
        const char* node_name;       // last component of the device path
        bool other_tty_has_the_name; // a ttyACM0 entry of another device that never goes away
        bool number_entry;           // dev/char/166:0 exists
        dev_t tty_device;
        std::string out;
        std::string message;
    } cases[] = {
        {"renamed node (container, bind mount)", "modem", false, true, modem, WAIT_OFF + OFF + BACK, "(no failure)"},
        {"the name is another tty's", "ttyACM0", true, true, modem, WAIT_OFF + OFF + BACK, "(no failure)"},
        {"name and number agree", "ttyACM0", false, true, modem, WAIT_OFF + OFF + BACK, "(no failure)"},
        // Without an entry for the number (a pseudo-terminal has none) the name decides, as before.
        {"no entry for the number", "ttyACM0", true, false, modem, WAIT_OFF + NOT_OFF, "(no failure)"},
        {"number unknown", "ttyACM0", true, true, 0, WAIT_OFF + NOT_OFF, "(no failure)"},
        {"renamed node, number unknown", "modem", false, true, 0, WAIT_OFF + OFF, NOT_BACK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sysfs;
        const std::string physical = sysfs / "devices/usb1/1-1";
        fs::create_directories(physical);
        fs::create_directories(sysfs / "devices/usb1/1-1:1.0/tty/ttyACM0");
        fs::create_directory_symlink("../../../1-1", sysfs / "devices/usb1/1-1:1.0/tty/ttyACM0/device");
        fs::create_directories(sysfs / "dev/char");
        if (c.number_entry) {
            fs::create_directory_symlink("../../devices/usb1/1-1:1.0/tty/ttyACM0", sysfs / "dev/char/166:0");
        }
        if (c.other_tty_has_the_name) {
            fs::create_directories(sysfs / "devices/platform/other");
            fs::create_directories(sysfs / "ttyACM0");
            fs::create_directory_symlink("../devices/platform/other", sysfs / "ttyACM0/device");
        } else if (std::string(c.node_name) == "ttyACM0") {
            fs::create_directory_symlink("devices/usb1/1-1:1.0/tty/ttyACM0", sysfs / "ttyACM0");
        }
        const Watch result = watch(
            sysfs, 20, 20, 50ms,
            [&] {
                after(100ms, [&] { fs::remove_all(physical); });
                after(200ms, [&] { fs::create_directories(physical); });
            },
            c.node_name, c.tty_device);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.out, c.out);
    }
}

} // namespace
} // namespace mf::testing
