// One updater per modem: the exclusive locks on the tty and the USB device's lock file.
#include "harness/peer.h"
#include "locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mf::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Held by another process: refused, naming the file and the holder; free again once it ended.
// Held by this process itself (another descriptor): taken as this run's.
TEST(Locks, LockOrRefuseRefusesAnotherProcessOnly)
{
    TempDir dir;
    const std::string file = dir / "tty";
    write_file(file, "");
    {
        Holder holder(file, "sleep", Holder::FLOCK);
        const Fd fd(::open(file.c_str(), O_RDWR));
        EXPECT_EQ(fatal_message([&] { lock_or_refuse(fd.get(), file); }),
                  "The modem is in use: " + file + " is locked by process " + std::to_string(holder.pid()) +
                      ".\n");
        holder.stop();
        EXPECT_EQ(fatal_message([&] { lock_or_refuse(fd.get(), file); }), "(no failure)");
    }
    const Fd mine(::open(file.c_str(), O_RDWR));
    ASSERT_EQ(::flock(mine.get(), LOCK_EX), 0);
    const Fd again(::open(file.c_str(), O_RDWR));
    EXPECT_EQ(fatal_message([&] { lock_or_refuse(again.get(), file); }), "(no failure)");
}

// Only the flock holders count: a POSIX lock (fcntl) on the same file neither names its holder
// nor stands in the way of the run's own flock.
TEST(Locks, LockOrRefuseJudgesByFlockOnly)
{
    TempDir dir;
    const std::string file = dir / "tty";
    write_file(file, "");
    Holder posix(file, "posix", Holder::POSIX_LOCK);
    {
        Holder holder(file, "sleep", Holder::FLOCK);
        const Fd fd(::open(file.c_str(), O_RDWR));
        EXPECT_EQ(fatal_message([&] { lock_or_refuse(fd.get(), file); }),
                  "The modem is in use: " + file + " is locked by process " + std::to_string(holder.pid()) +
                      ".\n");
    }
    // The flock held by this process (a wrapper's, for the run): not refused for the POSIX one.
    const Fd mine(::open(file.c_str(), O_RDWR));
    ASSERT_EQ(::flock(mine.get(), LOCK_EX), 0);
    const Fd again(::open(file.c_str(), O_RDWR));
    EXPECT_EQ(fatal_message([&] { lock_or_refuse(again.get(), file); }), "(no failure)");
}

// The lock file is named after the device's path below devices/.
TEST(Locks, UsbLockPath)
{
    EXPECT_EQ(usb_lock_path("/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1", "/run/modem-flasher"),
              "/run/modem-flasher/pci0000:00!0000:00:14.0!usb2!2-1.lock");
    EXPECT_EQ(usb_lock_path("/sys/devices/platform/soc/1c1b000.usb/usb3/3-1.2", "/l"),
              "/l/platform!soc!1c1b000.usb!usb3!3-1.2.lock");
}

// The lock file is taken like the tty's lock, in a directory made for it when missing (mode 0755,
// whatever the umask, the file 0600); a directory whose parent is missing cannot be made, and the
// tty's lock then stands alone.
TEST(Locks, LockUsbDeviceTakesTheLockFile)
{
    TempDir dir;
    const std::string lock_dir = dir / "locks";
    const std::string device = "/sys/devices/platform/usb1/1-1";
    const std::string path = usb_lock_path(device, lock_dir.c_str());
    {
        const mode_t umask_before = ::umask(077);
        const Fd taken = lock_usb_device(device, lock_dir.c_str());
        ::umask(umask_before);
        ASSERT_TRUE(taken);
        struct stat info {};
        ASSERT_EQ(::stat(lock_dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        const Fd other(::open(path.c_str(), O_RDWR));
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0); // the lock is held
    }
    {
        Holder holder(path, "sleep", Holder::FLOCK);
        EXPECT_EQ(fatal_message([&] { lock_usb_device(device, lock_dir.c_str()); }),
                  "The modem is in use: " + path + " is locked by process " + std::to_string(holder.pid()) +
                      ".\n");
    }
    EXPECT_TRUE(lock_usb_device(device, lock_dir.c_str())); // free again
    const std::string unmade = dir / "missing/locks";
    CaptureStderr();
    EXPECT_FALSE(lock_usb_device(device, unmade.c_str()));
    EXPECT_EQ(GetCapturedStderr(),
              "Warning: cannot use the lock directory " + unmade +
                  " (No such file or directory); only the tty is locked, not the modem's "
                  "other ports.\n");
}

} // namespace
} // namespace mf::testing
