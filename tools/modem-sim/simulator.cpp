#include "simulator.h"

#include "atomic_file.h"
#include "clock.h"
#include "events.h"
#include "line_relay.h"
#include "modem.h"
#include "pseudo_terminal.h"
#include "report.h"
#include "session_log.h"
#include "sim_options.h"
#include "stop.h"
#include "sysfs_device.h"
#include "text.h"
#include "tty.h"
#include "usb_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace mf::sim {

namespace {

std::string error_text()
{
    return std::strerror(errno);
}

void make_raw(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
}

void set_nonblocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A pseudo-terminal pair; the slave path is what a host opens.
using Pty = PseudoTerminal;

Pty open_pty()
{
    Pty pty = open_pseudo_terminal();
    if (!pty.master) {
        throw SetupError("cannot open a pseudo-terminal: " + error_text());
    }
    // Through the master, the slave's settings: raw 8-bit, as a modem's line is.
    make_raw(pty.master.get());
    set_nonblocking(pty.master.get());
    return pty;
}

// The symbolic link PATH -> tty, made through a temporary name so it appears whole.
class TtyLink {
  public:
    TtyLink(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target))
    {
        struct stat info {};
        if (::lstat(path_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
            throw SetupError(path_ + " exists and is not a symbolic link; not replacing it");
        }
        const std::string temporary = path_ + format_str(".tmp.%d", static_cast<int>(::getpid()));
        ::unlink(temporary.c_str());
        if (::symlink(target_.c_str(), temporary.c_str()) != 0 ||
            ::rename(temporary.c_str(), path_.c_str()) != 0) {
            const std::string reason = error_text();
            ::unlink(temporary.c_str());
            throw SetupError("cannot create the link " + path_ + ": " + reason);
        }
    }
    ~TtyLink()
    {
        char target[4096];
        const ssize_t n = ::readlink(path_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == target_) {
            ::unlink(path_.c_str());
        }
    }

  private:
    std::string path_;
    std::string target_;
};

const char *ending_name(unsigned events)
{
    if (events & Events::hangup) {
        return "hangup";
    }
    if (events & Events::host_closed) {
        return "host-closed";
    }
    return "line-gone";
}

// What a session holds from its start to its end: the termination signals it takes, the host's
// pseudo-terminal and the modem's own, the record file, the report, the device directory and the
// link. Whatever keeps a session from starting fails here, as a SetupError; what was made up to
// then is undone.
struct Setup {
    explicit Setup(const Options &options);

    Fd signal_fd;
    Pty host;
    Pty inner;
    Fd modem_line; // the modem's end of the internal pseudo-terminal
    Fd record;
    Report report;
    // USB: the modem's other ports, each a pseudo-terminal a host can open (the AT port is `host`).
    struct OtherPort {
        int interface;
        Pty pty;
    };
    std::vector<OtherPort> other_ports;
    std::unique_ptr<DeviceTree> sysfs;
    std::unique_ptr<TtyLink> link;
};

// Opens and closes the slave once, so that its master reports a hang-up while nobody has it
// open, as after any host's close (a master whose slave was never opened reports nothing).
void mark_unheld(const Pty &pty)
{
    Fd slave(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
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

Setup::Setup(const Options &options) : report(options.report)
{
    // Termination signals are taken in the main loop; every thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signal_fd.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));

    host = open_pty();
    inner = open_pty();
    modem_line.reset(::open(inner.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!modem_line) {
        throw SetupError("cannot open " + inner.slave_path + ": " + error_text());
    }
    make_raw(modem_line.get());

    if (!options.record.empty()) {
        record.reset(::open(options.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!record) {
            throw SetupError("cannot create " + options.record + ": " + error_text());
        }
    }
    report.write();
    if (!options.report.empty() && ::access(options.report.c_str(), F_OK) != 0) {
        throw SetupError("cannot write the report " + options.report);
    }

    if (options.usb != UsbLayout::none) {
        std::vector<UsbDevice::Port> ports;
        const auto port_of = [](const Pty &pty, int interface) {
            struct stat slave {};
            ::stat(pty.slave_path.c_str(), &slave);
            return UsbDevice::Port{interface, pty.master.get(), slave.st_rdev};
        };
        mark_unheld(host);
        ports.push_back(port_of(host, options.at_port));
        if (options.usb == UsbLayout::usb_serial) {
            for (int interface = 0; interface < 4; ++interface) {
                if (interface != options.at_port) {
                    other_ports.push_back({interface, open_pty()});
                    mark_unheld(other_ports.back().pty);
                    ports.push_back(port_of(other_ports.back().pty, interface));
                }
            }
        }
        sysfs = std::make_unique<UsbDevice>(options.sysfs_root_given ? options.sysfs_root : "/sys", options,
                                            std::move(ports), !options.sysfs_root_given);
        report.update([this](Report::Fields &f) { f.tty = sysfs->at_tty(); });
    } else if (options.sysfs) {
        sysfs = std::make_unique<SysfsDevice>(options.sysfs_root, path_basename(host.slave_path),
                                              !options.sysfs_root_given);
    }
    if (!options.link.empty()) {
        link = std::make_unique<TtyLink>(options.link, host.slave_path);
    }
}

int simulate(const Options &options)
{
    Setup setup(options);

    Stop stop;
    Events events;
    LineRelay relay(setup.host.master.get(), setup.inner.master.get(), setup.record.get(),
                    setup.host.slave_path, options, setup.report, stop, events);
    Modem modem(setup.modem_line.get(), options, setup.report, stop, events, relay, setup.sysfs.get());
    relay.start();
    std::thread modem_thread([&modem] { modem.run(); });

    // The AT port's tty, then "<interface> <tty>" for each of a USB modem's ports.
    std::string ready = setup.host.slave_path + "\n";
    if (options.usb != UsbLayout::none) {
        ready += format_str("%d %s\n", options.at_port, setup.host.slave_path.c_str());
        for (const auto &port : setup.other_ports) {
            ready += format_str("%d %s\n", port.interface, port.pty.slave_path.c_str());
        }
    }
    if (!options.ready.empty() && !write_file_atomically(options.ready, ready)) {
        log_line("cannot write %s: %s", options.ready.c_str(), error_text().c_str());
    }
    log_line("modem ready on %s%s%s%s", setup.host.slave_path.c_str(), setup.link ? " (link " : "",
             setup.link ? options.link.c_str() : "", setup.link ? ")" : "");
    if (setup.sysfs) {
        log_line("%s", setup.sysfs->describe().c_str());
    }

    const auto give_up_at = Clock::now() + std::chrono::seconds(options.timeout_s);
    std::optional<Clock::time_point> linger_until;
    bool restarting = false;
    bool host_gone = false;
    std::string ending;
    int status = 0;
    for (;;) {
        auto next = give_up_at;
        if (linger_until && *linger_until < next) {
            next = *linger_until;
        }
        pollfd entries[2] = {{setup.signal_fd.get(), POLLIN, 0}, {events.fd(), POLLIN, 0}};
        ::poll(entries, 2, remaining_ms(next));
        signalfd_siginfo info{};
        if (::read(setup.signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            ending = "signal";
            log_line("%s: ending the session", ::strsignal(static_cast<int>(info.ssi_signo)));
            break;
        }
        const unsigned happened = events.take();
        // A host that closes the line once it has a verdict with OK does not stop the restart:
        // the session ends when the modem is back.
        if (happened & Events::restart_begun) {
            restarting = true;
        }
        if (happened & Events::host_closed) {
            host_gone = true;
        }
        if (happened & Events::restart_done) {
            restarting = false;
            if (host_gone) {
                ending = "restarted";
                if (setup.sysfs) {
                    setup.sysfs->keep();
                }
                break;
            }
            linger_until = Clock::now() + std::chrono::seconds(options.linger_s);
        }
        if ((happened & (Events::hangup | Events::modem_ended)) || (host_gone && !restarting)) {
            ending = ending_name(happened | (host_gone ? Events::host_closed : 0u));
            break;
        }
        const auto now = Clock::now();
        if (now >= give_up_at) {
            ending = "timeout";
            status = 3;
            log_line("still running after %d s (--timeout): giving up", options.timeout_s);
            break;
        }
        if (linger_until && now >= *linger_until) {
            ending = "restarted";
            if (setup.sysfs) {
                setup.sysfs->keep();
            }
            break;
        }
    }

    // Shut down: the relay first, then the line goes away for the host and the modem.
    stop.request();
    relay.join();
    setup.host.master.reset();
    setup.inner.master.reset();
    modem_thread.join();
    for (const auto &port : setup.other_ports) {
        setup.report.other_port_bytes += drain(port.pty.master.get());
    }
    setup.report.update([&](Report::Fields &f) { f.end = ending; });
    const Report::Fields f = setup.report.fields();
    log_line("session ended (%s): image %s, verdict %s, %s", ending.c_str(),
             f.image_verified   ? "verified"
             : f.image_received ? "received but not verified"
                                : "not received",
             f.verdict.c_str(),
             f.restarted ? "restarted" : (f.powered_off ? "powered off, not back" : "no restart"));
    if (!options.ready.empty()) {
        ::unlink(options.ready.c_str());
    }
    return status;
}

} // namespace

int run(int argc, char **argv)
{
    try {
        const CommandLine command = parse_options(argc, argv);
        if (command.text) {
            std::fputs(command.text->c_str(), stdout);
            std::fflush(stdout);
            return 0;
        }
        set_quiet(command.options.quiet);
        return simulate(command.options);
    } catch (const SetupError &error) {
        std::fprintf(stderr, "modem-sim: %s\n%s", error.what(), error.hint());
        return 2;
    }
}

} // namespace mf::sim
