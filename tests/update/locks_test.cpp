// One updater per modem: the exclusive locks on the tty and the USB device's lock file.
#include "harness/peer.h"
#include "locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mf::testing {
namespace {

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

// The lock file is named after the device's path below devices/, and taken like the tty's lock;
// without a usable lock directory there is no lock file (and no failure).
TEST(Locks, LockUsbDeviceNamesAndTakesTheLockFile)
{
    EXPECT_EQ(usb_lock_path("/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1", "/run/lock"),
              "/run/lock/modem-flasher-pci0000:00!0000:00:14.0!usb2!2-1.lock");
    EXPECT_EQ(usb_lock_path("/sys/devices/platform/soc/1c1b000.usb/usb3/3-1.2", "/l"),
              "/l/modem-flasher-platform!soc!1c1b000.usb!usb3!3-1.2.lock");

    TempDir dir;
    const std::string device = "/sys/devices/platform/usb1/1-1";
    const std::string path = usb_lock_path(device, dir.path().c_str());
    {
        const Fd taken = lock_usb_device(device, dir.path().c_str());
        ASSERT_TRUE(taken);
        const Fd other(::open(path.c_str(), O_RDWR));
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0); // the lock is held
    }
    {
        Holder holder(path, "sleep", Holder::FLOCK);
        EXPECT_EQ(fatal_message([&] { lock_usb_device(device, dir.path().c_str()); }),
                  "The modem is in use: " + path + " is locked by process " + std::to_string(holder.pid()) +
                      ".\n");
    }
    EXPECT_FALSE(lock_usb_device(device, (dir / "missing").c_str()));
}

} // namespace
} // namespace mf::testing
