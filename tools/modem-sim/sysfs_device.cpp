/*
 * Imitates a tty's sysfs entry with two directories and a link between them. The constructor
 * builds all three; power_off() and power_on() then remove and recreate only the link's target, so
 * the link dangles while the modem is off. The destructor takes the entry down unless keep() was
 * called.
 */
#include "sysfs_device.h"

#include <cerrno>
#include <cstring>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace mf::sim {

namespace {

std::string error_text()
{
    return std::strerror(errno);
}

} // namespace

// Members initialise in declaration order, so the later paths can build on root_ and tty_dir_.
SysfsDevice::SysfsDevice(std::string root, std::string name, bool require_tmpfs)
    : root_(std::move(root)), tty_dir_(root_ + "/" + name), link_(tty_dir_ + "/device"),
      device_dir_(root_ + "/.modem-sim-" + name)
{
    struct statfs info {};
    if (::statfs(root_.c_str(), &info) != 0) {
        throw SetupError("cannot use " + root_ + ": " + error_text());
    }
    // Checked before anything is created, so a refusal leaves the root untouched.
    if (require_tmpfs && info.f_type != TMPFS_MAGIC) {
        throw SetupError(
            root_ + " is not a tmpfs: --sysfs only works in a private mount namespace with a tmpfs over it, "
                    "so that the host's sysfs is never touched (see tools/modem-sim/simulate.sh)");
    }
    if (::mkdir(tty_dir_.c_str(), 0755) == 0) {
        // A directory that already existed is not marked, and the destructor leaves it.
        created_tty_dir_ = true;
    } else if (errno != EEXIST) {
        throw SetupError("cannot create " + tty_dir_ + ": " + error_text());
    }
    if (::mkdir(device_dir_.c_str(), 0755) != 0 && errno != EEXIST) {
        throw SetupError("cannot create " + device_dir_ + ": " + error_text());
    }
    // A relative link, as sysfs has them; a stale one (from a killed run) is replaced.
    ::unlink(link_.c_str());
    const std::string target = "../.modem-sim-" + name;
    if (::symlink(target.c_str(), link_.c_str()) != 0) {
        throw SetupError("cannot create " + link_ + ": " + error_text());
    }
}

SysfsDevice::~SysfsDevice()
{
    if (keep_) {
        return;
    }
    ::unlink(link_.c_str());
    ::rmdir(device_dir_.c_str());
    // rmdir() removes only empty directories, hence the link goes first.
    if (created_tty_dir_) {
        ::rmdir(tty_dir_.c_str());
    }
}

void SysfsDevice::power_off()
{
    ::rmdir(device_dir_.c_str());
}

void SysfsDevice::power_on()
{
    ::mkdir(device_dir_.c_str(), 0755);
}

} // namespace mf::sim
