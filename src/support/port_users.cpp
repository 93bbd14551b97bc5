// The scan for other processes that have the modem's tty open.
#include "port_users.h"

#include "fd.h"
#include "messages.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace mf {

namespace {

struct CloseDir {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// The directory entry's name as a pid, or 0 when it is not one.
pid_t pid_from_name(const char *name)
{
    if (*name == '\0' || !str_is_numeric(name)) {
        return 0;
    }
    return static_cast<pid_t>(std::strtol(name, nullptr, 10));
}

// Whether `a` and `b` are the same character device. A pseudo-terminal's device number is only
// unique within its devpts instance (every container or private mount namespace with a devpts of
// its own numbers from pts/0 again): for those the instance (st_dev) has to match as well.
bool same_character_device(const struct stat &a, const struct stat &b)
{
    constexpr unsigned PTY_SLAVE_FIRST_MAJOR = 136; // 136 to 143: the kernel's Unix98 pty slaves
    constexpr unsigned PTY_SLAVE_MAJORS = 8;
    if (!S_ISCHR(a.st_mode) || !S_ISCHR(b.st_mode) || a.st_rdev != b.st_rdev) {
        return false;
    }
    const bool pty_slave = major(a.st_rdev) - PTY_SLAVE_FIRST_MAJOR < PTY_SLAVE_MAJORS;
    return !pty_slave || a.st_dev == b.st_dev;
}

// Whether any descriptor under `fd_dir` leads to the character device `device`.
bool has_device_open(const std::string &fd_dir, const struct stat &device)
{
    DirPtr dir(::opendir(fd_dir.c_str()));
    if (!dir) {
        return false;
    }
    while (const dirent *entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat target {};
        if (::stat((fd_dir + "/" + entry->d_name).c_str(), &target) == 0 &&
            same_character_device(target, device)) {
            return true;
        }
    }
    return false;
}

// The parent of `pid` from `proc`/<pid>/stat, or 0 when it cannot be read.
pid_t parent_of(const char *proc, pid_t pid)
{
    const std::string path = std::string(proc) + "/" + std::to_string(pid) + "/stat";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char stat[512];
    const ssize_t n = fd ? ::read(fd.get(), stat, sizeof stat - 1) : -1;
    if (n <= 0) {
        return 0;
    }
    stat[n] = '\0';
    // "pid (comm) state ppid ...": the command may itself hold blanks and parentheses.
    const char *close = std::strrchr(stat, ')');
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %*c %d", &parent) != 1) {
        return 0;
    }
    return static_cast<pid_t>(parent);
}

// This process and the chain of processes that started it. An ancestor that holds the port (a
// wrapper such as flock(1), or the update script itself) waits for this run to end rather than
// talking on the port, so it is no reason for a warning.
std::vector<pid_t> own_lineage(const char *proc)
{
    std::vector<pid_t> lineage{::getpid()};
    for (pid_t pid = ::getppid(); pid > 1 && lineage.size() < 64; pid = parent_of(proc, pid)) {
        if (std::find(lineage.begin(), lineage.end(), pid) != lineage.end()) {
            break;
        }
        lineage.push_back(pid);
    }
    return lineage;
}

// The first line of a /proc/<pid>/comm file (its size reads as 0, so it is read in one go), or "?"
// when the process ended meanwhile.
std::string command_name(const std::string &comm_path)
{
    Fd fd(::open(comm_path.c_str(), O_RDONLY | O_CLOEXEC));
    char name[64];
    const ssize_t n = fd ? ::read(fd.get(), name, sizeof name - 1) : -1;
    if (n <= 0) {
        return "?";
    }
    name[n] = '\0';
    std::string command(name);
    trim_str(command);
    return command;
}

} // namespace

std::vector<PortUser> find_other_port_users(int fd, const char *proc)
{
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode)) {
        return {};
    }
    return find_other_port_users(own, proc);
}

std::vector<PortUser> find_other_port_users(const struct stat &device, const char *proc)
{
    std::vector<PortUser> users;
    DirPtr dir(::opendir(proc));
    if (!dir) {
        return users;
    }
    const std::vector<pid_t> lineage = own_lineage(proc);
    while (const dirent *entry = ::readdir(dir.get())) {
        const pid_t pid = pid_from_name(entry->d_name);
        if (pid == 0 || std::find(lineage.begin(), lineage.end(), pid) != lineage.end()) {
            continue;
        }
        const std::string base = std::string(proc) + "/" + entry->d_name;
        if (!has_device_open(base + "/fd", device)) {
            continue;
        }
        users.push_back({pid, command_name(base + "/comm")});
    }
    return users;
}

void warn_about_other_port_users(const char *device, int fd)
{
    const auto users = find_other_port_users(fd);
    for (const auto &user : users) {
        // Any process may give itself a name made of terminal control bytes.
        warn("Warning: %s (pid %d) also has %s open; what it sends can disturb the update.\n",
             printable(user.command).c_str(), static_cast<int>(user.pid), device);
    }
    if (!users.empty()) {
        warn("Warning: stop it, or tell it to leave the port alone, until the update is over.\n");
    }
}

} // namespace mf
