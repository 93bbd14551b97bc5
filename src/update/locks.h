// One updater per modem: exclusive locks on the tty and on the modem's USB device.
#pragma once

#include "fd.h"

#include <string>

namespace mf {

// Takes an exclusive flock on the open `fd` without waiting. When another process holds one,
// that is fine if it is this process or one of its ancestors (a wrapper such as flock(1) that
// locked the tty for this run); otherwise throws Fatal naming `what` and the holder (only flock
// holders count: POSIX and OFD locks do not stand in the way). A file that takes no flock is
// left unlocked. The lock ends with the descriptor's last close, whatever ends the process.
void lock_or_refuse(int fd, const std::string &what);

// The lock file of the USB device whose sysfs directory is `usb_path`, in `lock_dir`: its name
// is made of the device's path below "devices/", one "!" for each "/", as in
// <lock_dir>/modem-flasher-pci0000:00!0000:00:14.0!usb2!2-1.lock.
std::string usb_lock_path(const std::string &usb_path, const char *lock_dir);

// Opens (creating it) and locks the USB device's lock file as lock_or_refuse() does. Returns the
// open lock file, or no descriptor when the lock directory cannot take it (missing, read-only):
// the tty's own lock then stands alone.
Fd lock_usb_device(const std::string &usb_path, const char *lock_dir);

} // namespace mf
