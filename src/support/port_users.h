// Other processes that have the modem's tty open, and the warning about them on standard error.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace mf {

// A process other than this one that has the tty open.
struct PortUser {
    pid_t pid;
    std::string command; // from /proc/<pid>/comm
};

// The other processes that have the device behind `fd` open, found by comparing the device number
// (for a pseudo-terminal also its devpts instance) with the target of every descriptor under
// `proc`/<pid>/fd. This process and its ancestors (which
// wait for it) are left out, and so are processes whose descriptors cannot be read. Empty when
// `fd` is not a device.
std::vector<PortUser> find_other_port_users(int fd, const char *proc = "/proc");
// The same for the character device `device` (as stat() describes it).
std::vector<PortUser> find_other_port_users(const struct stat &device, const char *proc = "/proc");

// Prints a warning on standard error naming every other process that has `device` (open as `fd`)
// open: their commands on the port would disturb the update. The update goes on. The names are
// shown with printable() (text.h), so that no process can send control sequences to the terminal.
void warn_about_other_port_users(const char *device, int fd);

} // namespace mf
