#include "simulator.h"

#include "atomic_file.h"
#include "clock.h"
#include "events.h"
#include "line_relay.h"
#include "modem.h"
#include "ports.h"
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

// The symbolic link PATH -> tty, made through a temporary name so it appears whole.
class TtyLink {
  public:
    TtyLink(std::string path, std::string target) : path_(std::move(path))
    {
        struct stat info {};
        if (::lstat(path_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
            throw SetupError(path_ + " exists and is not a symbolic link; not replacing it");
        }
        if (!retarget(std::move(target))) {
            throw SetupError("cannot create the link " + path_ + ": " + error_text());
        }
    }
    // Points the link at `target` now, as udev moves a board's links to a tty that came back under
    // another name. False (errno set) when it could not.
    bool retarget(std::string target)
    {
        const std::string temporary = path_ + format_str(".tmp.%d", static_cast<int>(::getpid()));
        ::unlink(temporary.c_str());
        if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
            ::rename(temporary.c_str(), path_.c_str()) != 0) {
            const int saved = errno;
            ::unlink(temporary.c_str());
            errno = saved;
            return false;
        }
        target_ = std::move(target);
        return true;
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

// What a session holds from its start to its end: the termination signals it takes, the modem's
// ports (the host's pseudo-terminals) and its own line, the record files, the report, the device
// directory and the link. Whatever keeps a session from starting fails here, as a SetupError; what
// was made up to then is undone.
struct Setup {
    explicit Setup(const Options &options);

    Fd signal_fd;
    Ports ports;
    PseudoTerminal inner;
    Fd modem_line; // the modem's end of the internal pseudo-terminal
    Fd record;
    Fd record_after;
    Report report;
    std::unique_ptr<DeviceTree> sysfs;
    std::unique_ptr<TtyLink> link;
};

Fd create_record(const std::string &path)
{
    Fd record(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!record) {
        throw SetupError("cannot create " + path + ": " + error_text());
    }
    return record;
}

// The termination signals, taken in the main loop; every thread inherits the blocked mask.
Fd take_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return Fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

Setup::Setup(const Options &options) : signal_fd(take_signals()), ports(options), report(options.report)
{
    inner = open_raw_pty();
    modem_line.reset(::open(inner.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!modem_line) {
        throw SetupError("cannot open " + inner.slave_path + ": " + error_text());
    }
    make_raw(modem_line.get());

    if (!options.record.empty()) {
        record = create_record(options.record);
    }
    if (!options.record_after.empty()) {
        record_after = create_record(options.record_after);
    }
    report.update([this](Report::Fields &f) { f.tty_path = ports.at().pty.slave_path; });
    if (!options.report.empty() && ::access(options.report.c_str(), F_OK) != 0) {
        throw SetupError("cannot write the report " + options.report);
    }

    if (options.usb != UsbLayout::none) {
        sysfs = std::make_unique<UsbDevice>(options.sysfs_root_given ? options.sysfs_root : "/sys", options,
                                            ports, !options.sysfs_root_given);
        report.update([this](Report::Fields &f) { f.tty = sysfs->at_tty(); });
    } else if (options.sysfs) {
        sysfs = std::make_unique<SysfsDevice>(options.sysfs_root, path_basename(ports.at().pty.slave_path),
                                              !options.sysfs_root_given);
    }
    if (!options.link.empty()) {
        link = std::make_unique<TtyLink>(options.link, ports.at().pty.slave_path);
    }
}

int simulate(const Options &options)
{
    Setup setup(options);

    Stop stop;
    Events events;
    const std::string at_tty = setup.ports.at().pty.slave_path;
    LineRelay relay(setup.ports.at().pty.master.get(), setup.inner.master.get(), setup.record.get(),
                    setup.record_after.get(), at_tty, options, setup.report, stop, events);
    Modem modem(setup.modem_line.get(), options, setup.report, stop, events, relay, setup.sysfs.get());
    // The AT port back under another name: the relay serves its new pseudo-terminal, the link
    // follows it.
    setup.ports.at_port_renewed = [&](const PseudoTerminal &fresh) {
        relay.replace_host(fresh.master.get(), fresh.slave_path);
        if (setup.link && !setup.link->retarget(fresh.slave_path)) {
            log_line("cannot point %s at %s: %s", options.link.c_str(), fresh.slave_path.c_str(),
                     error_text().c_str());
        }
        log_line("the AT port is a new tty: %s", fresh.slave_path.c_str());
        setup.report.update([&](Report::Fields &f) { f.tty_path = fresh.slave_path; });
    };
    relay.start();
    std::thread modem_thread([&modem] { modem.run(); });

    // The AT port's tty, then "<interface> <tty>" for each of a USB modem's ports.
    std::string ready = at_tty + "\n";
    if (options.usb != UsbLayout::none) {
        for (const Ports::Port &port : setup.ports.all()) {
            ready += format_str("%d %s\n", port.interface, port.pty.slave_path.c_str());
        }
    }
    if (!options.ready.empty() && !write_file_atomically(options.ready, ready)) {
        log_line("cannot write %s: %s", options.ready.c_str(), error_text().c_str());
    }
    log_line("modem ready on %s%s%s%s", at_tty.c_str(), setup.link ? " (link " : "",
             setup.link ? options.link.c_str() : "", setup.link ? ")" : "");
    if (setup.sysfs) {
        log_line("%s", setup.sysfs->describe().c_str());
    }

    const auto give_up_at = Clock::now() + std::chrono::seconds(options.timeout_s);
    // After the restart the modem waits up to --linger seconds for a host on the tty that came
    // back, and serves one that has it open until it closes it.
    bool lingering = false;
    Clock::time_point linger_until{};
    bool restarting = false;
    bool host_gone = false;
    std::string ending;
    int status = 0;
    for (;;) {
        auto next = give_up_at;
        if (lingering && linger_until < next) {
            next = linger_until;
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
        // A host that closes the line once it has a verdict with OK does not stop the restart, nor
        // the restarted modem's session that follows.
        if (happened & Events::restart_begun) {
            restarting = true;
            lingering = false; // a restarted modem's waiting starts again when it is back
        }
        if (happened & Events::host_closed) {
            host_gone = true;
            // A host that held the tty through the restart (a UART's stays) and closes it now.
            if (lingering) {
                ending = "host-closed";
                if (setup.sysfs) {
                    setup.sysfs->keep();
                }
                break;
            }
        }
        if (happened & Events::restart_done) {
            restarting = false;
            lingering = true;
            linger_until = Clock::now() + std::chrono::seconds(options.linger_s);
        }
        // The restarted modem's host closes the tty; one that does so during another restart
        // leaves the modem to restart and serve the next host.
        if ((happened & Events::host_closed_after) && !restarting) {
            ending = "host-closed";
            if (setup.sysfs) {
                setup.sysfs->keep();
            }
            break;
        }
        if ((happened & (Events::hangup | Events::modem_ended)) || (host_gone && !restarting && !lingering)) {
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
        if (lingering && now >= linger_until) {
            if (relay.host_holds_line()) {
                linger_until = now + std::chrono::milliseconds(200); // look again
                continue;
            }
            ending = "restarted";
            if (setup.sysfs) {
                setup.sysfs->keep();
            }
            break;
        }
    }

    // Shut down: the relay first, then the line goes away for the modem and, once the modem thread
    // (which may be giving the AT port a new pseudo-terminal) has ended, for the host.
    stop.request();
    relay.join();
    setup.inner.master.reset();
    modem_thread.join();
    setup.ports.at().pty.master.reset();
    setup.report.other_port_bytes = setup.ports.other_port_bytes();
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
