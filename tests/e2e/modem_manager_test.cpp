// Keeping ModemManager off the modem, with the real daemon. Each test runs its own system bus
// (dbus-daemon with a configuration of the test's own, in a temporary directory; the processes
// under test find it through DBUS_SYSTEM_BUS_ADDRESS), polkitd on it, and
// `ModemManager --test-enable --test-no-udev --no-auto-scan`, which manages no device of the host.
// The modem it manages is made through its test interface (Test.SetProfile): a modem whose one AT
// port is a Unix socket, named after the port, in the daemon's working directory. The test serves
// that socket itself (Responder), answering as a GSM modem and noting when the daemon opens and
// closes the port and what it sends. The port is named after the tty that modem-sim offers the
// updater, as the updater calls it: the kernel's name for the tty's device number (the name
// ModemManager gives a real tty's port), found in simulate.sh's private sysfs for a USB modem, else
// the last component of the path (a plain pseudo-terminal, which sysfs does not list). ModemManager
// then lists the updater's tty among the modem's ports.
#include "file.h"
#include "harness/line.h"
#include "harness/peer.h"
#include "harness/sim.h"
#include "messages.h"
#include "modem_manager.h"
#include "signals.h"
#include "text.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

namespace mf::testing {
namespace {

using namespace std::chrono_literals;

const std::string modem_uid = "/virtual/mf-test";
const std::string kept_off = "ModemManager keeps off modem " + modem_uid + " during the update.\n";
const std::string polkitd = "/usr/lib/polkit-1/polkitd";
const std::string modem_manager = "/usr/sbin/ModemManager";

long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The modem behind ModemManager's port: a Unix socket the daemon connects to. Answers each command
// line as a registered GSM modem would, enough for the daemon to take it and enable it.
class Responder {
  public:
    struct Event {
        Clock::time_point at;
        std::string what; // "open", "close", or the command line received
    };

    explicit Responder(const std::string &path)
    {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!listener_ || path.size() >= sizeof address.sun_path) {
            throw std::runtime_error("cannot make a socket for " + path);
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 4) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
        thread_ = std::thread([this] { serve(); });
    }
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;
    ~Responder()
    {
        stop_ = true;
        thread_.join();
    }

    std::vector<Event> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Whether ModemManager has the port open now.
    bool is_open() const
    {
        std::lock_guard lock(mutex_);
        return open_;
    }

    // Waits up to `limit` for an event after `since` that `what` matches; its time, or nullopt.
    std::optional<Clock::time_point> wait_for(std::string_view what, Clock::time_point since,
                                              std::chrono::milliseconds limit) const
    {
        const auto deadline = Clock::now() + limit;
        do {
            for (const Event &event : events()) {
                if (event.at > since && event.what == what) {
                    return event.at;
                }
            }
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < deadline);
        return std::nullopt;
    }

    // Waits up to `limit` for a time of `quiet` with nothing from ModemManager; whether it came.
    bool wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const
    {
        return holds_within(static_cast<int>(limit.count()), [&] {
            const std::vector<Event> noted = events();
            return noted.empty() || Clock::now() - noted.back().at >= quiet;
        });
    }

    // The events between two moments, one line each.
    std::string between(Clock::time_point from, Clock::time_point to) const
    {
        std::string lines;
        for (const Event &event : events()) {
            if (event.at > from && event.at < to) {
                lines += event.what + "\n";
            }
        }
        return lines;
    }

  private:
    static std::string answer(const std::string &command)
    {
        static const std::map<std::string, std::string> answers = {
            {"ATI", "SimCell SIM-4G 1.0"},
            {"AT+GCAP", "+GCAP: +CGSM"},
            {"AT+CGMI", "SimCell"},
            {"AT+CGMM", "SIM-4G"},
            {"AT+CGMR", "1.0"},
            {"AT+CGSN", "490154203237518"},
            {"AT+CIMI", "001010123456789"},
            {"AT+CFUN?", "+CFUN: 1"},
            {"AT+CPIN?", "+CPIN: READY"},
            {"AT+CSQ", "+CSQ: 20,99"},
            {"AT+CREG?", "+CREG: 2,1"},
            {"AT+CGREG?", "+CGREG: 2,1"},
            // The SIM's ICCID (elementary file 2FE2), which the daemon retries for seconds without.
            {"AT+CRSM=176,12258,0,0,10", "+CRSM: 144,0,\"98101430121181157002\""},
        };
        if (const auto found = answers.find(command); found != answers.end()) {
            return "\r\n" + found->second + "\r\n\r\nOK\r\n";
        }
        // No SIM file access and no queries beyond the ones above; settings are taken.
        if (command.back() == '?' || command.rfind("AT+CRSM", 0) == 0 || command.rfind("AT+CSIM", 0) == 0) {
            return "\r\nERROR\r\n";
        }
        return "\r\nOK\r\n";
    }

    void note(std::string what)
    {
        std::lock_guard lock(mutex_);
        if (what == "open" || what == "close") {
            open_ = what == "open";
        }
        events_.push_back({Clock::now(), std::move(what)});
    }

    void serve()
    {
        Fd client;
        std::string line;
        while (!stop_) {
            pollfd entry{client ? client.get() : listener_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            if (!client) {
                client.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                note("open");
                continue;
            }
            char buffer[1024];
            const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
            if (n <= 0) {
                client.reset();
                line.clear();
                note("close");
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\r' && buffer[i] != '\n') {
                    line += buffer[i];
                } else if (!line.empty()) {
                    note(line);
                    const std::string reply = answer(line);
                    mf::write_all(client.get(), reply);
                    line.clear();
                }
            }
        }
    }

    Fd listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    bool open_ = false;
    std::thread thread_;
};

// Runs `argv` with standard output and error on pipes; both, and the exit status.
testing::ProcessResult run_tool(const std::vector<std::string> &argv, int timeout_ms = 10'000)
{
    return testing::Child(argv.at(0), argv).finish(timeout_ms);
}

// Why these tests cannot run here, or "".
std::string daemons_unavailable_reason()
{
    if (!MF_MODEMMANAGER) {
        return "built without ModemManager support (MF_MODEMMANAGER=OFF)";
    }
    for (const std::string &program :
         {modem_manager, std::string("/usr/bin/mmcli"), std::string("/usr/bin/dbus-daemon"),
          std::string("/usr/bin/dbus-send"), polkitd, std::string("/usr/bin/setpriv")}) {
        if (::access(program.c_str(), X_OK) != 0) {
            return program + " is not installed (Debian packages modemmanager, dbus, polkitd, util-linux)";
        }
    }
    if (::geteuid() != 0) {
        return "ModemManager and polkitd run as root";
    }
    return sim_unavailable_reason();
}

// A system bus of the test's own, in a temporary directory, with DBUS_SYSTEM_BUS_ADDRESS leading
// to it while the object lives.
class PrivateBus {
  public:
    PrivateBus()
    {
        // polkitd runs as its own user: it must reach the bus's socket.
        ::chmod(dir_.path().c_str(), 0755);
        write_file(dir_ / "bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>system</type>\n"
                   "  <listen>unix:path=" +
                       dir_ / "bus" +
                       "</listen>\n"
                       "  <auth>EXTERNAL</auth>\n"
                       "  <policy context=\"default\">\n"
                       "    <allow user=\"*\"/>\n"
                       "    <allow own=\"*\"/>\n"
                       "    <allow send_destination=\"*\"/>\n"
                       "    <allow receive_sender=\"*\"/>\n"
                       "  </policy>\n"
                       "</busconfig>\n");
        daemon_.emplace(start({"/usr/bin/dbus-daemon", "--config-file=" + dir_ / "bus.conf", "--nofork"},
                              dir_ / "bus.log"));
        for (int i = 0; i < 500 && ::access((dir_ / "bus").c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (::access((dir_ / "bus").c_str(), F_OK) != 0) {
            throw std::runtime_error("dbus-daemon did not start: " + read_file(dir_ / "bus.log"));
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ / "bus").c_str(), 1);
    }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    // The directory of the bus's socket, for the daemons' files too.
    const TempDir &dir() const { return dir_; }

  private:
    TempDir dir_;
    std::optional<testing::Child> daemon_;
};

// A private system bus with polkitd and ModemManager on it.
class ModemManager : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (const std::string reason = daemons_unavailable_reason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        bus_.emplace();
        polkit_.emplace(start({polkitd, "--no-debug"}, dir() / "polkit.log"));
        // ModemManager asks polkit about each request: polkit is on the bus before it is asked.
        const auto polkit_deadline = Clock::now() + 15s;
        while (run_tool({"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.PolicyKit1"})
                   .out.find("boolean true") == std::string::npos) {
            ASSERT_LT(Clock::now(), polkit_deadline) << "polkitd did not come onto the bus\n"
                                                     << read_file(dir() / "polkit.log");
            std::this_thread::sleep_for(50ms);
        }
        // The daemon's working directory is where the test modem's port sockets are.
        testing::Streams streams;
        streams.output = dir() / "mm.log";
        streams.cwd = dir().path();
        modem_manager_.emplace(modem_manager,
                               std::vector<std::string>{modem_manager, "--test-enable", "--test-no-udev",
                                                        "--no-auto-scan", "--log-level=DEBUG"},
                               streams);
        const auto deadline = Clock::now() + 15s;
        while (run_tool({"/usr/bin/mmcli", "-L"}).status != 0) {
            ASSERT_LT(Clock::now(), deadline) << "ModemManager did not come onto the bus\n"
                                              << read_file(dir() / "mm.log");
            std::this_thread::sleep_for(50ms);
        }
    }

    // The D-Bus path of the test modem while ModemManager lists it (`mmcli -L`), else "".
    std::string listed_modem() const
    {
        const testing::ProcessResult listing = run_tool({"/usr/bin/mmcli", "-L"});
        const std::string prefix = "/org/freedesktop/ModemManager1/Modem/";
        const std::size_t at = listing.out.find(prefix);
        if (at == std::string::npos) {
            return "";
        }
        std::size_t end = at + prefix.size();
        while (end < listing.out.size() && std::isdigit(static_cast<unsigned char>(listing.out[end]))) {
            ++end;
        }
        const std::string model = " [SimCell] SIM-4G";
        const bool numbered = end > at + prefix.size();
        return numbered && listing.out.compare(end, model.size(), model) == 0
                   ? listing.out.substr(at, end - at)
                   : std::string();
    }

    // Waits up to `limit` for ModemManager to list the test modem; its D-Bus path, or "".
    std::string wait_until_listed(std::chrono::milliseconds limit) const
    {
        const auto deadline = Clock::now() + limit;
        std::string modem;
        while ((modem = listed_modem()).empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return modem;
    }

    // Makes ModemManager manage a modem whose AT port is named `port`, served by a new responder,
    // and enables it, as NetworkManager would: ModemManager then keeps the port open and polls.
    void add_modem(const std::string &port, bool enable = true)
    {
        responder_.emplace(dir() / port);
        const testing::ProcessResult set = run_tool(
            {"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.ModemManager1",
             "/org/freedesktop/ModemManager1", "org.freedesktop.ModemManager1.Test.SetProfile",
             "string:" + modem_uid.substr(modem_uid.rfind('/') + 1), "string:generic",
             "array:string:" + port});
        ASSERT_EQ(set.status, 0) << set.err;
        const std::string modem = wait_until_listed(15s);
        ASSERT_NE(modem, "") << "ModemManager did not take the test modem\n" << read_file(dir() / "mm.log");
        if (enable) {
            const testing::ProcessResult enabled =
                run_tool({"/usr/bin/mmcli", "-m", modem, "--enable"}, 20'000);
            ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err << read_file(dir() / "mm.log");
            ASSERT_TRUE(responder_->is_open());
            // Once enabled, ModemManager goes on for a moment (registration, operator, signal
            // quality: the last is AT+CSQ), answering the bus slowly meanwhile (up to 200 ms seen,
            // with eight tests side by side), and then polls only every 30 s. The updater that asks
            // it within its lookup limit meets it idle.
            ASSERT_TRUE(responder_->wait_for("AT+CSQ", {}, 10s)) << log();
            ASSERT_TRUE(responder_->wait_for_quiet(300ms, 10s)) << log();
        }
    }

    // How the updater is given the modem's tty, and what ModemManager calls the port.
    struct Port {
        // "": the tty's own path; else a path the tty is bind-mounted on (a device node of
        // another name, as a container's /dev/modem) and which the updater is given.
        std::string node;
        // The port's name for ModemManager, "": the last component of the tty's path.
        std::string name;
    };

    // Runs the updater on `package` (with `sim_options` for modem-sim) once ModemManager manages the
    // modem behind its tty, as `user` ("": root), on `port`. `during` then watches the run.
    UpdateRun update_with_modem_manager(const Package &package, const std::vector<std::string> &sim_options,
                                        const std::function<void(const std::string &)> &during = {},
                                        bool enable = true, const std::string &user = "",
                                        const Port &port = {}, const std::vector<std::string> &program = {})
    {
        // The command waits, with its tty known, until the test made the modem behind it.
        std::string script = "echo \"$1\" >'" + dir() / "tty" + "'; echo $$ >'" + dir() / "pid" +
                             "'; while [ ! -e '" + dir() / "go" +
                             "' ]; do sleep 0.02; done; shift; exec \"$@\"";
        if (!port.node.empty()) {
            // In simulate.sh's private mount namespace: the host never sees the mount.
            script =
                "touch '" + port.node + "' && mount --bind \"$1\" '" + port.node + "' || exit 125; " + script;
        }
        std::vector<std::string> command{"/bin/sh", "-c", script, "sh", "@TTY@"};
        if (!user.empty()) {
            command.insert(command.end(),
                           {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"});
        }
        const std::string device = port.node.empty() ? "@TTY@" : port.node;
        if (program.empty()) {
            command = flasher_command(command, {"-a", device, "1", "@FIRMWARE@"});
        } else {
            command.insert(command.end(), program.begin(), program.end());
        }
        return run_update(package, sim_options, 60, {}, command, [&](const std::string &results) {
            for (int i = 0; i < 1000 && read_file(dir() / "tty").empty(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            std::string tty = read_file(dir() / "tty");
            ASSERT_FALSE(tty.empty()) << "the updater's command did not start";
            tty.pop_back();
            if (!user.empty()) {
                ::chmod(tty.c_str(), 0666);
            }
            add_modem(port.name.empty() ? path_basename(tty) : port.name, enable);
            go_ = Clock::now();
            write_file(dir() / "go", "");
            if (during) {
                during(results);
            }
        });
    }

    // When a text was written: after `before`, the last look that did not find it, and by `seen`.
    // (What the responder noted before `before` came before the text; between the two, either.)
    struct Written {
        Clock::time_point before;
        Clock::time_point seen;
    };

    // Waits up to `limit` for `text` in the file `path`; when it was written, or nullopt.
    static std::optional<Written> wait_for_text(const std::string &path, std::string_view text,
                                                std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        Clock::time_point missed{}; // found at the first look: written at any time before
        for (;;) {
            const auto looked = Clock::now();
            if (read_file(path).find(text) != std::string::npos) {
                return Written{missed, Clock::now()};
            }
            missed = looked;
            if (looked >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string pid_of_updater() const
    {
        std::string pid = read_file(dir() / "pid");
        return pid.empty() ? pid : pid.substr(0, pid.size() - 1);
    }

    const TempDir &dir() const { return bus_->dir(); }

    std::string log() const { return "ModemManager's log:\n" + read_file(dir() / "mm.log"); }

    std::optional<PrivateBus> bus_;
    std::optional<testing::Child> polkit_;
    std::optional<testing::Child> modem_manager_;
    std::optional<Responder> responder_;
    Clock::time_point go_; // when the updater was let go
};

// ModemManager manages the modem and polls it: during the whole update it has closed its port, the
// update is the one of a modem on its own, and afterwards ModemManager manages the modem again.
TEST_F(ModemManager, KeepsOffTheModemForTheWholeUpdate)
{
    Package package;
    package.write(pattern(20'000), targets);
    std::optional<Written> started;
    std::optional<Written> back;
    std::string listed_during_transfer = "not checked";
    const UpdateRun run =
        update_with_modem_manager(package, {"--baud", "115200"}, [&](const std::string &results) {
            started = wait_for_text(results + "/stdout", start_message, 30s);
            listed_during_transfer = listed_modem();
            back = wait_for_text(results + "/stdout", "Modem was successfully restarted", 60s);
        });
    ASSERT_EQ(run.status, 0) << run.describe() << log();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    // The one new line, and nothing else on either output.
    EXPECT_EQ(run.err, kept_off) << run.describe();
    ASSERT_TRUE(started && back) << run.describe();
    EXPECT_EQ(listed_during_transfer, "") << "ModemManager still exported the modem during the transfer";

    // The daemon closed its port during the update, and nothing reached the port from then until
    // the modem was back. (It answers InhibitDevice as it tears the modem down and closes the port
    // a moment later: on a busy machine after the updater's first commands. The release comes right
    // after the restart's line: what the responder noted once that line may have been written is
    // left out.)
    const auto closed = responder_->wait_for("close", go_, 5s);
    ASSERT_TRUE(closed) << "ModemManager kept its port open\n"
                        << responder_->between(go_, Clock::now()) << log();
    EXPECT_LT(*closed, back->before) << "ModemManager closed its port only after the update";
    EXPECT_EQ(responder_->between(*closed, back->before), "");
    EXPECT_EQ(run.report.at("image_verified"), "1");
    EXPECT_EQ(run.record.substr(0, dialogue(package).size()), dialogue(package));

    // Released at the end: the daemon probes the port again and lists the modem.
    EXPECT_TRUE(responder_->wait_for("open", back->before, 10s)) << log();
    EXPECT_NE(wait_until_listed(10s), "") << log();
}

// The modem's tty under a name of its own (a container's /dev/modem; here a bind mount of a USB
// modem's tty on another path): ModemManager calls the port by the kernel's name of the tty, which
// the updater finds from the tty's device number, and keeps off the modem as for its own path.
TEST_F(ModemManager, KeepsOffTheModemWhoseTtyHasAnotherName)
{
    Package package;
    package.write(pattern(20'000), targets);
    std::optional<Written> started;
    std::optional<Written> back;
    const UpdateRun run = update_with_modem_manager(
        package, {"--usb", "cdc-acm", "--baud", "115200"},
        [&](const std::string &results) {
            started = wait_for_text(results + "/stdout", start_message, 30s);
            back = wait_for_text(results + "/stdout", "Modem was successfully restarted", 60s);
        },
        true, "", {dir() / "modem", "ttyACM0"});
    ASSERT_EQ(run.status, 0) << run.describe() << log();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    EXPECT_EQ(run.err, kept_off) << run.describe();
    ASSERT_TRUE(started && back) << run.describe();
    const auto closed = responder_->wait_for("close", go_, 5s);
    ASSERT_TRUE(closed) << "ModemManager kept its port open\n"
                        << responder_->between(go_, Clock::now()) << log();
    EXPECT_LT(*closed, back->before) << "ModemManager closed its port only after the update";
    EXPECT_EQ(responder_->between(*closed, back->before), "");
    EXPECT_EQ(run.report.at("image_verified"), "1");
}

// The updater stopped by a signal during the transfer. SIGTERM: it cancels the update on the modem
// and lifts the inhibition on its way out. SIGKILL: ModemManager sees the updater's bus connection
// go and lifts the inhibition by itself. Either way ModemManager manages the modem again within a
// few seconds.
class ModemManagerSignal : public ModemManager, public ::testing::WithParamInterface<int> {};

TEST_P(ModemManagerSignal, ReleasesTheModem)
{
    const int signal = GetParam();
    Package package;
    package.write(pattern(60'000), targets);
    std::optional<Clock::time_point> signalled;
    std::optional<Clock::time_point> reopened;
    std::string listed_after;
    const UpdateRun run =
        update_with_modem_manager(package, {"--baud", "19200"}, [&](const std::string &results) {
            ASSERT_TRUE(wait_for_text(results + "/stdout", start_message, 30s));
            ASSERT_TRUE(responder_->wait_for("close", go_, 5s)) << read_file(results + "/stderr") << log();
            std::this_thread::sleep_for(300ms);
            ASSERT_EQ(::kill(std::stoi(pid_of_updater()), signal), 0);
            signalled = Clock::now();
            reopened = responder_->wait_for("open", *signalled, 5s);
            listed_after = wait_until_listed(5s);
        });
    if (signal == SIGKILL) {
        EXPECT_EQ(run.status, 128 + SIGKILL) << run.describe();
        EXPECT_EQ(run.out, start_message);
    } else {
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_EQ(run.out,
                  start_message + "Update interrupted by SIGTERM; the update was cancelled on the modem.\n");
        EXPECT_EQ(run.record.substr(run.record.size() - xmodem_cancel_sequence().size()),
                  xmodem_cancel_sequence());
    }
    EXPECT_EQ(run.err, kept_off) << log();
    ASSERT_TRUE(signalled);
    ASSERT_TRUE(reopened) << "ModemManager did not take the modem back within 5 s\n" << log();
    EXPECT_NE(listed_after, "") << log();
    EXPECT_EQ(run.report.at("image_verified"), "0");
}

INSTANTIATE_TEST_SUITE_P(Signals, ModemManagerSignal, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGKILL ? "Sigkill" : "Sigterm");
                         });

// Updates that fail (a modem the package is not for, an image the modem refuses): the inhibition
// ends with the run all the same.
struct FailedUpdate {
    const char *name;
    std::string targets;
    std::vector<std::string> sim_options;
    std::string last_line;
};

void PrintTo(const FailedUpdate &update, std::ostream *out)
{
    *out << update.name;
}

class ModemManagerFailure : public ModemManager, public ::testing::WithParamInterface<FailedUpdate> {};

TEST_P(ModemManagerFailure, ReleasesTheModem)
{
    const FailedUpdate &c = GetParam();
    Package package;
    package.write(pattern(5000), c.targets);
    const UpdateRun run = update_with_modem_manager(package, c.sim_options);
    EXPECT_EQ(run.status, 1) << run.describe();
    ASSERT_GE(run.out.size(), c.last_line.size());
    EXPECT_EQ(run.out.substr(run.out.size() - c.last_line.size()), c.last_line) << run.describe();
    EXPECT_EQ(run.err, kept_off);
    // Kept off, then released: the daemon closed the port, and opens it again within seconds.
    const auto closed = responder_->wait_for("close", go_, 5s);
    ASSERT_TRUE(closed) << responder_->between(go_, Clock::now()) << log();
    EXPECT_TRUE(responder_->wait_for("open", *closed, 5s)) << responder_->between(go_, Clock::now()) << log();
    EXPECT_NE(wait_until_listed(5s), "") << log();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ModemManagerFailure,
    ::testing::Values(FailedUpdate{"WrongModem",
                                   "OtherVendor X-1\n",
                                   {},
                                   "This modem does not match any of the specified targets\n"},
                      FailedUpdate{"ImageRefused",
                                   targets,
                                   {"--verdict", "\\r\\nERROR\\r\\n"},
                                   "Firmware update failed on modem\n"}),
    [](const ::testing::TestParamInfo<FailedUpdate> &info) { return std::string(info.param.name); });

// The updater as a user polkit does not authorise to control modems: ModemManager refuses, the
// updater says so and why, and updates the modem as it would without ModemManager's help.
TEST_F(ModemManager, RefusedAuthorisationIsAWarning)
{
    Package package;
    package.write(pattern(5000), targets);
    ::chmod(package.dir.path().c_str(), 0755);
    const UpdateRun run = update_with_modem_manager(package, {}, {}, false, "65534");
    EXPECT_EQ(run.status, 0) << run.describe() << log();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    EXPECT_EQ(run.err,
              "Warning: ModemManager manages modem " + modem_uid +
                  " but did not agree to keep off it (PolicyKit authorization failed: not authorized for "
                  "'org.freedesktop.ModemManager1.Control'); what it sends can disturb the update.\n")
        << run.describe();
    EXPECT_NE(listed_modem(), "");
}

// modem-flasher-ota, the program the OTA adapters run: ModemManager managing the modem is no reason
// to refuse the update, as it keeps off the modem when asked (the status channel says so). (In its
// test mode ModemManager reaches the modem through a socket, not the tty: no holder of the tty.)
TEST_F(ModemManager, OtaProgramUpdatesTheModemModemManagerKeepsOff)
{
    Package package;
    package.write(pattern(5000), targets);
    const UpdateRun run =
        update_with_modem_manager(package, {}, {}, true, "", {},
                                  executable_command("modem-flasher-ota", {"@TTY@", package.dir.path()}));
    EXPECT_EQ(run.status, 0) << run.describe() << log();
    EXPECT_NE(run.out.find("modem_manager=kept-off\n"), std::string::npos) << run.describe();
    EXPECT_NE(run.out.find("\nfirmware=updated\n"), std::string::npos) << run.describe();
    EXPECT_EQ(run.report.at("image_verified"), "1");
}

// What the code under test writes on standard error while the object lives.
class StderrCapture {
  public:
    StderrCapture() : saved_(::dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        Fd file(::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ::dup2(file.get(), STDERR_FILENO);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    ~StderrCapture() { restore(); }

    // Ends the capture; what was written.
    std::string text()
    {
        restore();
        return read_file(dir_ / "stderr");
    }

  private:
    void restore()
    {
        if (saved_) {
            std::fflush(stderr);
            ::dup2(saved_.get(), STDERR_FILENO);
            saved_.reset();
        }
    }

    TempDir dir_;
    Fd saved_;
};

// A socket where the updater looks for the system bus, served by nothing: a listener that never
// accepts. With `full`, its backlog (0: one connection) is taken by a connection of the test's own,
// as a dbus-daemon that hangs leaves it: a connect() to it waits, a non-blocking one gets EAGAIN.
// At the abstract address `name` (no file) when `abstract`, else at the path `name`.
class DeafBus {
  public:
    DeafBus(const std::string &name, bool full, bool abstract = false)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          address_((abstract ? "unix:abstract=" : "unix:path=") + name)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (name.size() + 1 >= sizeof address.sun_path) {
            throw std::runtime_error("socket name too long: " + name);
        }
        std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        const auto *where = reinterpret_cast<const sockaddr *>(&address);
        if (!listener_ || ::bind(listener_.get(), where, length) != 0 ||
            ::listen(listener_.get(), full ? 0 : 4) != 0) {
            throw std::runtime_error("cannot listen at " + address_);
        }
        if (full) {
            filler_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            const Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!filler_ || ::connect(filler_.get(), where, length) != 0 || !probe ||
                ::connect(probe.get(), where, length) == 0 || errno != EAGAIN) {
                throw std::runtime_error("cannot fill the backlog at " + address_);
            }
        }
    }

    // The bus address that leads to it (DBUS_SYSTEM_BUS_ADDRESS).
    const std::string &address() const { return address_; }
    int listener() const { return listener_.get(); }

  private:
    Fd listener_;
    std::string address_;
    Fd filler_;
};

// ModemManager manages a modem, but not the one behind the updater's tty: it is not asked anything,
// nothing is printed, and it keeps its port.
TEST_F(ModemManager, OtherModemIsLeftAlone)
{
    add_modem("ttyMF7");
    const auto before = Clock::now();
    StderrCapture captured;
    {
        const ModemManagerInhibition inhibition("ttyMF8");
        EXPECT_EQ(inhibition.device(), "");
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(responder_->is_open());
    }
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(responder_->between(before, Clock::now()).find("close"), std::string::npos);
}

// ModemManager is on the bus but does not answer (stopped): a warning with the reason, after no
// more than the lookup's timeout, and the update goes on.
TEST_F(ModemManager, SilentModemManagerIsAWarningWithinTheBound)
{
    add_modem("ttyMF7", false);
    ASSERT_EQ(::kill(modem_manager_->pid(), SIGSTOP), 0);
    StderrCapture captured;
    const auto start = Clock::now();
    {
        const ModemManagerInhibition inhibition("ttyMF7", 200, 200);
        EXPECT_EQ(inhibition.device(), "");
    }
    const long long took = ms_since(start);
    ::kill(modem_manager_->pid(), SIGCONT);
    EXPECT_EQ(captured.text(),
              "Warning: ModemManager did not list its modems (no answer within 200 ms); if it "
              "manages this one, what it sends can disturb the update.\n");
    EXPECT_LT(took, 200 + 600);
}

// ModemManager does not answer (stopped) and standard error is a pipe that is full and stays so
// (its reader has stalled): the warning about ModemManager waits there and holds up nothing. Without
// a signal the update is made; a stop during the preparations after the warning ends the run once
// the end of the run has given the warning its time (OUTPUT_FINISH_LIMIT), with nothing sent to
// the modem.
TEST_F(ModemManager, WarningOnAFullStandardErrorHoldsNothingUp)
{
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{modem_manager_->pid()};
    ASSERT_EQ(::kill(modem_manager_->pid(), SIGSTOP), 0);
    for (const int signal : {0, SIGTERM}) {
        SCOPED_TRACE(signal == 0 ? "no signal" : "SIGTERM");
        Package package;
        package.write(pattern(5000), targets);
        FullPipe err;
        const HeldUpdateRun run = run_held_update(package, signal, "2>'" + err.path() + "'");
        ASSERT_TRUE(run.held) << "the updater did not come past its warning\n" << run.describe();
        expect_held_run_ended(run, signal);
    }
}

// Without ModemManager on the bus, or without a bus, nothing is printed and finding out takes no
// more than the lookups' timeouts: no bus at all, a bus without ModemManager, a bus that takes the
// connection but never answers, and one that takes no connection.
TEST(ModemManagerAbsent, InhibitionDoesNothingWithinTheBound)
{
    if (const std::string reason = daemons_unavailable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    TempDir dir;
    const DeafBus silent(dir / "silent", false);
    const DeafBus hung(dir / "hung", true);
    const DeafBus hung_abstract(dir / "hung", true, true);

    constexpr int lookup_ms = 200;
    struct Case {
        const char *name;
        std::function<std::unique_ptr<PrivateBus>()> surroundings;
    };
    const std::vector<Case> cases = {
        {"no bus",
         [&] {
             ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir / "none").c_str(), 1);
             return nullptr;
         }},
        {"bus without ModemManager", [] { return std::make_unique<PrivateBus>(); }},
        {"bus that does not answer",
         [&] {
             ::setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str(), 1);
             return nullptr;
         }},
        // A dbus-daemon that hangs, its backlog full: the connection itself has the lookup's limit.
        {"bus that takes no more connections",
         [&] {
             ::setenv("DBUS_SYSTEM_BUS_ADDRESS", hung.address().c_str(), 1);
             return nullptr;
         }},
        {"bus that takes no more connections, at an abstract address",
         [&] {
             ::setenv("DBUS_SYSTEM_BUS_ADDRESS", hung_abstract.address().c_str(), 1);
             return nullptr;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto bus = c.surroundings();
        StderrCapture captured;
        const auto start = Clock::now();
        {
            const ModemManagerInhibition inhibition("ttyUSB2", lookup_ms, lookup_ms);
            EXPECT_EQ(inhibition.device(), "");
        }
        const long long took = ms_since(start);
        EXPECT_EQ(captured.text(), "");
        // Two lookups at most (the connection's greeting, the list of modems), with room for a slow machine.
        EXPECT_LT(took, 2 * lookup_ms + 600);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

// The whole update without ModemManager on the bus and without a bus: as before, not a byte more
// on either output.
TEST(ModemManagerAbsent, UpdateIsAsBefore)
{
    if (const std::string reason = daemons_unavailable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    for (const bool bus : {false, true}) {
        SCOPED_TRACE(bus ? "bus without ModemManager" : "no bus");
        std::optional<PrivateBus> private_bus;
        if (bus) {
            private_bus.emplace();
        } else {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/modem-flasher-test/bus", 1);
        }
        Package package;
        package.write(pattern(5000), targets);
        const UpdateRun run = run_update(package, {});
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        EXPECT_EQ(run.status, 0) << run.describe();
        EXPECT_EQ(run.out, start_message + transmitted + restarted);
        EXPECT_EQ(run.err, "");
    }
}

// A termination signal while the updater waits for the bus ends the wait at once, and the run as
// an interruption: in the connection to a bus that takes no more connections, and in the wait for
// a bus that took the connection but does not answer. Each wait would last 20 s.
TEST(ModemManagerAbsent, TerminationSignalEndsTheBusWaitAtOnce)
{
    if (const std::string reason = daemons_unavailable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    struct Restore {
        ~Restore() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    } restore;
    const InterruptHandlers handlers;
    TempDir dir;
    const DeafBus silent(dir / "silent", false);
    const DeafBus hung(dir / "hung", true);
    const pid_t waiter = ::gettid();
    const std::string waiter_syscall = "/proc/self/task/" + std::to_string(waiter) + "/syscall";
    const struct {
        const char *name;
        const DeafBus &bus;
        std::function<bool()> waiting; // true once the updater's side waits
    } cases[] = {
        {"connecting to a bus that takes no more connections", hung,
         [&] { return read_file(waiter_syscall).starts_with(std::to_string(SYS_connect) + " "); }},
        {"waiting for a bus that does not answer", silent,
         [&] {
             pollfd entry{silent.listener(), POLLIN, 0}; // the connection waits to be accepted
             return ::poll(&entry, 1, 0) == 1;
         }},
    };
    constexpr int limit_ms = 20'000;
    const pthread_t self = ::pthread_self();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.bus.address().c_str(), 1);
        std::thread stopper([&] {
            if (holds_within(limit_ms, c.waiting)) {
                ::pthread_kill(self, SIGTERM);
            }
        });
        const auto start = Clock::now();
        int interrupted_by = 0;
        try {
            const ModemManagerInhibition inhibition("ttyUSB2", limit_ms, limit_ms);
        } catch (const Interrupted &interrupted) {
            interrupted_by = interrupted.signal();
        }
        const long long took = ms_since(start);
        stopper.join();
        clear_interrupt();
        EXPECT_EQ(interrupted_by, SIGTERM);
        EXPECT_LT(took, limit_ms / 4);
    }
}

// A system bus that hangs (its listener's backlog full): the update goes on without ModemManager
// within the lookup's limit, as without a bus.
TEST(ModemManagerAbsent, UpdateGoesOnPastAHungBus)
{
    if (const std::string reason = daemons_unavailable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    TempDir dir;
    const DeafBus hung(dir / "hung", true);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", hung.address().c_str(), 1);
    Package package;
    package.write(pattern(5000), targets);
    std::optional<long long> asked_after;
    const UpdateRun run = run_update(package, {}, 60, {}, {}, [&](const std::string &results) {
        // simulate.sh names the tty just before it starts the updater.
        ASSERT_TRUE(holds_within(30'000, [&] { return !read_file(results + "/tty").empty(); }));
        const auto started = Clock::now();
        if (holds_within(30'000, [&] { return read_file(results + "/record").starts_with("ATI\r\n"); })) {
            asked_after = ms_since(started);
        }
    });
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.out, start_message + transmitted + restarted);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(asked_after) << "the modem was never asked";
    EXPECT_LT(*asked_after, MODEM_MANAGER_LOOKUP_TIMEOUT + 3000);
}

} // namespace
} // namespace mf::testing
