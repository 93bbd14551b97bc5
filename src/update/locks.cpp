// One updater per modem: exclusive locks on the tty and on the modem's USB device.
#include "locks.h"

#include "messages.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Takes an exclusive flock on `fd` as lock_or_refuse() describes. True when this run holds the
// lock (or an ancestor holds it for the run); false, with errno set, when the file takes no lock.
bool take_lock(int fd, const std::string &what)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (errno != EWOULDBLOCK) {
        return false;
    }
    struct stat info {};
    const std::vector<pid_t> holders = ::fstat(fd, &info) == 0 ? lock_holders(info) : std::vector<pid_t>();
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
    return true;
}

// The errors that mean this user may not create or write in the lock directory.
bool is_not_writable(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// The warning for a lock directory this user cannot use; no lock file then.
Fd without_usb_lock(const char *lock_dir, int error)
{
    warn("Warning: cannot use the lock directory %s (%s); only the tty is locked, not the modem's other "
         "ports.\n",
         lock_dir, std::strerror(error));
    return Fd();
}

[[noreturn]] void refuse_open(const std::string &path, int error)
{
    if (error == ELOOP) {
        fatal("Cannot lock the modem: %s is a symbolic link.\n", path.c_str());
    }
    fatal("Cannot lock the modem: %s cannot be opened. Error: %s\n", path.c_str(), std::strerror(error));
}

// Refuses a lock directory or file of another user than root and this one, or with any of
// `others` (permission bits of group and others) set.
void check_owner_and_mode(const std::string &path, const struct stat &info, mode_t others)
{
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        fatal("Cannot lock the modem: %s belongs to another user (uid %lu).\n", path.c_str(),
              static_cast<unsigned long>(info.st_uid));
    }
    if ((info.st_mode & others) != 0) {
        fatal("Cannot lock the modem: %s is %s by other users (mode %04o).\n", path.c_str(),
              S_ISDIR(info.st_mode) ? "writable" : "accessible", static_cast<unsigned>(info.st_mode & 07777));
    }
}

// The lock directory, opened (and created when missing); no descriptor, after the warning, when
// this user cannot create it or search it.
Fd open_lock_directory(const char *lock_dir)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd dir(::open(lock_dir, flags));
    bool created = false;
    if (!dir && errno == ENOENT) {
        if (::mkdir(lock_dir, 0755) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            // A missing parent counts as a directory this user cannot create.
            if (is_not_writable(errno) || errno == ENOENT) {
                return without_usb_lock(lock_dir, errno);
            }
            fatal("Cannot lock the modem: %s cannot be created. Error: %s\n", lock_dir, std::strerror(errno));
        }
        dir.reset(::open(lock_dir, flags));
    }
    if (!dir) {
        const int error = errno;
        if (error == ENOTDIR) { // O_DIRECTORY reports a symbolic link so too: named for the message
            struct stat link {};
            if (::lstat(lock_dir, &link) == 0 && S_ISLNK(link.st_mode)) {
                refuse_open(lock_dir, ELOOP);
            }
            fatal("Cannot lock the modem: %s is not a directory.\n", lock_dir);
        }
        if (is_not_writable(error)) {
            return without_usb_lock(lock_dir, error);
        }
        refuse_open(lock_dir, error);
    }
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) {
        refuse_open(lock_dir, errno);
    }
    // 0755 whatever the umask took away.
    if (created && info.st_uid == ::geteuid() && ::fchmod(dir.get(), 0755) == 0) {
        info.st_mode = (info.st_mode & ~07777) | 0755;
    }
    check_owner_and_mode(lock_dir, info, S_IWGRP | S_IWOTH);
    return dir;
}

} // namespace

void lock_or_refuse(int fd, const std::string &what)
{
    take_lock(fd, what);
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
    return format_str("%s/%s.lock", lock_dir, name.c_str());
}

Fd lock_usb_device(const std::string &usb_path, const char *lock_dir)
{
    const std::string path = usb_lock_path(usb_path, lock_dir);
    const Fd dir = open_lock_directory(lock_dir);
    if (!dir) {
        return Fd();
    }
    // Opened relative to the directory checked above; without waiting for a FIFO's other end.
    const std::string name = path.substr(std::strlen(lock_dir) + 1);
    Fd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                   0600));
    if (!fd) {
        const int error = errno;
        if (error == EISDIR || error == ENXIO) { // a directory, a socket
            fatal("Cannot lock the modem: %s is not a regular file.\n", path.c_str());
        }
        if (is_not_writable(error)) {
            return without_usb_lock(lock_dir, error);
        }
        refuse_open(path, error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        refuse_open(path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        fatal("Cannot lock the modem: %s is not a regular file.\n", path.c_str());
    }
    // flock needs no more than a descriptor open for reading: no one else may open the file.
    check_owner_and_mode(path, info, S_IRWXG | S_IRWXO);
    if (!take_lock(fd.get(), path)) {
        fatal("Cannot lock the modem: %s cannot be locked. Error: %s\n", path.c_str(), std::strerror(errno));
    }
    return fd;
}

} // namespace mf
