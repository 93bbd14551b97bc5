// The restart watch over a stand-in for /sys/class/tty in a temporary directory.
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
Watch watch(const TempDir& sysfs, int off, int on, std::chrono::milliseconds tick,
            const std::function<void()>& meanwhile = {})
{
    restart_options options;
    options.sysfs_tty = sysfs.path().c_str();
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
    result.message = fatal_message([&] { wait_for_modem_restart("ttyACM0", options); });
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

} // namespace
} // namespace mf::testing
