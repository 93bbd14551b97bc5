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
// <lock_dir>/pci0000:00!0000:00:14.0!usb2!2-1.lock.
std::string usb_lock_path(const std::string &usb_path, const char *lock_dir);

// Opens the lock directory (created, mode 0755, when missing) and in it the USB device's lock file
// (created, mode 0600), and locks it as lock_or_refuse() does. Both must belong to root or to this
// process's effective user, the directory be writable and the file open to no one else, neither be
// a symbolic link, the file be a regular one; anything else, and every failure to take the lock,
// throws Fatal naming the path. Returns the open lock file, or no descriptor, with a warning on
// standard error, when this user cannot create or write the directory (permission, a read-only
// file system): the tty's own lock then stands alone.
Fd lock_usb_device(const std::string &usb_path, const char *lock_dir);

} // namespace mf
