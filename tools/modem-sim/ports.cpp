#include "ports.h"

#include "session_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

namespace mf::sim {

namespace {

std::string error_text()
{
    return std::strerror(errno);
}

// Opens and closes the slave once, so that its master reports a hang-up while nobody has it
// open, as after any host's close (a master whose slave was never opened reports nothing).
void mark_unheld(const PseudoTerminal &pty)
{
    Fd slave(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
}

dev_t device_of(const PseudoTerminal &pty)
{
    struct stat slave {};
    ::stat(pty.slave_path.c_str(), &slave);
    return slave.st_rdev;
}

// Bytes waiting on a port's master, read and counted.
long drain(int master)
{
    long count = 0;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) {
        count += n;
    }
    return count;
}

// True when this process runs in the same mount namespace as process 1 (false when that cannot
// be told: then the process has no right to mount there either).
bool in_first_mount_namespace()
{
    struct stat own {};
    struct stat first {};
    return ::stat("/proc/self/ns/mnt", &own) == 0 && ::stat("/proc/1/ns/mnt", &first) == 0 &&
           own.st_dev == first.st_dev && own.st_ino == first.st_ino;
}

} // namespace

PseudoTerminal open_raw_pty()
{
    PseudoTerminal pty = open_pseudo_terminal();
    if (!pty.master) {
        throw SetupError("cannot open a pseudo-terminal: " + error_text());
    }
    // Through the master, the slave's settings: raw 8-bit, as a modem's line is.
    termios t{};
    if (::tcgetattr(pty.master.get(), &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(pty.master.get(), TCSANOW, &t);
    }
    ::fcntl(pty.master.get(), F_SETFL, ::fcntl(pty.master.get(), F_GETFL) | O_NONBLOCK);
    return pty;
}

Ports::Ports(const Options &options)
{
    const bool usb = options.usb != UsbLayout::none;
    if (usb && !options.dev.empty()) {
        struct statfs info {};
        if (::statfs(options.dev.c_str(), &info) != 0) {
            throw SetupError("cannot use " + options.dev + ": " + error_text());
        }
        if (info.f_type != TMPFS_MAGIC || in_first_mount_namespace()) {
            throw SetupError(options.dev +
                             " is not a tmpfs of a mount namespace of its own: --dev only works in "
                             "one, so that the host's /dev is never touched (see "
                             "tools/modem-sim/simulate.sh)");
        }
        dev_ = options.dev;
    }
    ports_.push_back({options.at_port, open_raw_pty(), 0, ""});
    if (options.usb == UsbLayout::usb_serial) {
        for (int interface = 0; interface < 4; ++interface) {
            if (interface != options.at_port) {
                ports_.push_back({interface, open_raw_pty(), 0, ""});
            }
        }
    }
    for (Port &port : ports_) {
        if (usb) {
            mark_unheld(port.pty);
        }
        port.device = device_of(port.pty);
    }
}

Ports::~Ports()
{
    for (const Port &port : ports_) {
        unbind(port.interface);
    }
}

Ports::Port *Ports::find(int interface)
{
    for (Port &port : ports_) {
        if (port.interface == interface) {
            return &port;
        }
    }
    return nullptr;
}

bool Ports::held(int interface)
{
    const Port *port = find(interface);
    if (port == nullptr) {
        return false;
    }
    // A pseudo-terminal's master reports a hang-up while nobody has the slave open.
    pollfd entry{port->pty.master.get(), POLLIN, 0};
    return !(::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0);
}

bool Ports::renew(int interface)
{
    Port *port = find(interface);
    if (port == nullptr) {
        return false;
    }
    PseudoTerminal fresh;
    try {
        fresh = open_raw_pty();
    } catch (const SetupError &error) {
        log_line("%s: the port keeps its old pseudo-terminal", error.what());
        return false;
    }
    mark_unheld(fresh);
    if (port == &at()) {
        if (at_port_renewed) {
            at_port_renewed(fresh);
        }
    } else {
        retired_bytes_ += drain(port->pty.master.get());
    }
    unbind(interface);
    port->device = device_of(fresh);
    // The old master closes here: the old tty is hung up for whoever still holds it.
    port->pty = std::move(fresh);
    return true;
}

std::optional<std::string> Ports::bind(int interface, const std::string &name)
{
    Port *port = find(interface);
    if (dev_.empty() || port == nullptr) {
        return std::nullopt;
    }
    unbind(interface);
    const std::string node = dev_ + "/" + name;
    // Whatever has the name in this /dev of our own goes: a bind left by a killed run, or a link
    // to a host's node of that name (the link only: the host's node stays).
    ::umount2(node.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    ::unlink(node.c_str());
    const Fd file(::open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file || ::mount(port->pty.slave_path.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        const std::string reason =
            "cannot bind " + port->pty.slave_path + " at " + node + ": " + error_text();
        ::unlink(node.c_str());
        return reason;
    }
    port->node = node;
    return std::nullopt;
}

void Ports::unbind(int interface)
{
    Port *port = find(interface);
    if (port == nullptr || port->node.empty()) {
        return;
    }
    ::umount2(port->node.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    ::unlink(port->node.c_str());
    port->node.clear();
}

long Ports::other_port_bytes()
{
    for (Port &port : ports_) {
        if (&port != &at()) {
            retired_bytes_ += drain(port.pty.master.get());
        }
    }
    return retired_bytes_;
}

} // namespace mf::sim
