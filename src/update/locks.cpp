// One updater per modem: exclusive locks on the tty and on the modem's USB device.
#include "locks.h"

#include "messages.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace mf {

namespace {

// The processes holding a flock on the file `info` describes, as /proc/locks lists them (pids as
// this process sees them; 0 when the holder is outside its pid namespace). POSIX and OFD locks
// (fcntl) do not conflict with flock and are not counted.
std::vector<pid_t> lock_holders(const struct stat &info)
{
    std::vector<pid_t> holders;
    std::ifstream locks("/proc/locks");
    std::string line;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; a waiter's line has "->" after the number.
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> pid >> file)) {
            continue;
        }
        unsigned file_major = 0, file_minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%lu", &file_major, &file_minor, &inode) == 3 &&
            file_major == major(info.st_dev) && file_minor == minor(info.st_dev) && inode == info.st_ino) {
            holders.push_back(static_cast<pid_t>(pid));
        }
    }
    return holders;
}

// The parent of `pid` from /proc/<pid>/stat, or 0.
pid_t parent_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the command may contain spaces and parentheses.
    const auto end = text.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    char state = 0;
    long parent = 0;
    return std::sscanf(text.c_str() + end + 1, " %c %ld", &state, &parent) == 2 ? static_cast<pid_t>(parent)
                                                                                : 0;
}

bool is_self_or_ancestor(pid_t pid)
{
    if (pid <= 0) {
        return false;
    }
    for (pid_t current = ::getpid(); current > 0; current = parent_of(current)) {
        if (current == pid) {
            return true;
        }
    }
    return false;
}

} // namespace

void lock_or_refuse(int fd, const std::string &what)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        return; // locked, or a file that takes no locks
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return;
    }
    const std::vector<pid_t> holders = lock_holders(info);
    if (holders.empty()) {
        fatal("The modem is in use: %s is locked by another process.\n", what.c_str());
    }
    for (const pid_t holder : holders) {
        if (is_self_or_ancestor(holder)) {
            continue; // held for this run by a wrapper
        }
        if (holder > 0) {
            fatal("The modem is in use: %s is locked by process %ld.\n", what.c_str(),
                  static_cast<long>(holder));
        }
        fatal("The modem is in use: %s is locked by another process.\n", what.c_str());
    }
}

std::string usb_lock_path(const std::string &usb_path, const char *lock_dir)
{
    std::string name = usb_path;
    if (const auto devices = name.rfind("/devices/"); devices != std::string::npos) {
        name.erase(0, devices + 9);
    }
    while (!name.empty() && name.front() == '/') {
        name.erase(0, 1);
    }
    for (char &c : name) {
        if (c == '/') {
            c = '!';
        }
    }
    return format_str("%s/modem-flasher-%s.lock", lock_dir, name.c_str());
}

Fd lock_usb_device(const std::string &usb_path, const char *lock_dir)
{
    const std::string path = usb_lock_path(usb_path, lock_dir);
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (fd) {
        lock_or_refuse(fd.get(), path);
    }
    return fd;
}

} // namespace mf
