// Transfer benchmark over one pseudo-terminal pair: payload throughput and CPU time per MiB of
// both ends, for a minimal stop-and-wait loop (the line's limit), our sender and receiver, and
// lrzsz's sx and rx as black-box peers, in every combination that includes one of ours.
//
//   xmodem_bench [--size-mib N] [--reps N] [--pin same|split|none] [--rt on|off] [--only LIST]
//
// Each end runs in its own process (this program started again with --role, or sx/rx), so the
// CPU time that wait4 reports is attributable to that end. The sending end always sits on the
// slave side (the device the updater opens), the receiving end on the master side (the modem).
// A transfer is timed from the start of the two processes until the receiving process has the
// whole file and has exited; sx lingers after its EOT was acknowledged, which is not counted.
// Every received file is compared with the one sent.
//
// By default both ends run on CPU 0 at the same real-time priority (SCHED_FIFO 1, when allowed):
// neither end preempts the other, so each block costs the sum of the two ends' work and the
// kernel's, and other load on the machine hardly enters. Left to the scheduler, rx loses frames
// to its own habit of discarding its input right after each ACK whenever the sender gets to run
// in between, and every lost frame stalls a transfer for seconds (rx waits 5 s before its NAK).
// Scenarios are interleaved, repetition by repetition, so slow drifts of the machine's load hit
// all of them alike.
#include "fd.h"
#include "file.h"
#include "messages.h"
#include "pseudo_terminal.h"
#include "signals.h"
#include "xmodem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t FRAME_1K = mf::xmodem_frame_size(1024);

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "xmodem_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// --- The ends, each run as its own process with the line on standard input ---

// The line's limit: one write of a 1029-byte frame, one blocking read of the answer, repeat.
int loop_send(long blocks)
{
    std::uint8_t frame[FRAME_1K];
    std::memset(frame, 0x5a, sizeof frame);
    for (long i = 0; i < blocks; ++i) {
        if (!mf::write_all(0, frame, sizeof frame)) {
            return 1;
        }
        std::uint8_t answer = 0;
        if (::read(0, &answer, 1) != 1) {
            return 1;
        }
    }
    return 0;
}

// Its peer: reads in large chunks until a whole frame is in, answers with one byte.
int loop_receive(long blocks)
{
    std::uint8_t buffer[4096];
    std::size_t pending = 0;
    const std::uint8_t ack = mf::xmodem_byte(mf::_xmodem_msg_type::ACKNOWLEDGED);
    for (long i = 0; i < blocks; ++i) {
        while (pending < FRAME_1K) {
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) {
                return 1;
            }
            pending += static_cast<std::size_t>(n);
        }
        pending -= FRAME_1K;
        if (!mf::write_all(0, &ack, 1)) {
            return 1;
        }
    }
    return 0;
}

// The module's options, with what a transfer reports printed as it happens, as the tools print it.
mf::XmodemOptions printing_events()
{
    mf::XmodemOptions options;
    options.on_event = [](const mf::XmodemEvent &event) {
        if (const std::string text = mf::xmodem_message(event); !text.empty()) {
            mf::say("%s", text.c_str());
        }
    };
    return options;
}

int ours_send(const char *path)
{
    mf::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) {
        die(path);
    }
    return mf::xmodem_transmit(0, file.get(), printing_events()) ? 0 : 1;
}

int ours_receive(const char *path)
{
    mf::Fd file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) {
        die(path);
    }
    return mf::xmodem_receive(0, file.get(), printing_events()) ? 0 : 1;
}

int run_role(const std::string &role, const char *argument)
{
    // As in modem-flasher: termination signals are recorded and end the waits in order.
    mf::install_interrupt_handlers();
    if (role == "loop-send") {
        return loop_send(std::atol(argument));
    }
    if (role == "loop-recv") {
        return loop_receive(std::atol(argument));
    }
    if (role == "send") {
        return ours_send(argument);
    }
    if (role == "recv") {
        return ours_receive(argument);
    }
    std::fprintf(stderr, "xmodem_bench: unknown role %s\n", role.c_str());
    return 2;
}

// --- The driver ---

enum class End { loop, ours, lrzsz };

struct Scenario {
    const char *key; // for --only
    const char *name;
    End sender;
    End receiver;
};

constexpr Scenario SCENARIOS[] = {
    {"limit", "limit: stop-and-wait loop", End::loop, End::loop},
    {"ours-ours", "ours -> ours", End::ours, End::ours},
    {"ours-rx", "ours -> rx", End::ours, End::lrzsz},
    {"sx-ours", "sx -> ours", End::lrzsz, End::ours},
    {"sx-rx", "sx -> rx", End::lrzsz, End::lrzsz},
};
constexpr std::size_t LIMIT = 0, OURS_OURS = 1, OURS_RX = 2, SX_OURS = 3, SX_RX = 4;

// Where the two ends run: both on CPU 0 (the default), sender on CPU 0 and receiver on CPU 1, or
// wherever the scheduler puts them.
enum class Pin { same, split, none };

struct Sample {
    double seconds = 0;
    double sender_cpu = 0;   // s
    double receiver_cpu = 0; // s
};

struct Setup {
    std::string self;     // this program, for the --role ends
    std::string dir;      // temporary directory, the working directory of every end
    std::size_t size = 0; // payload bytes
    int master = -1;      // receiving side
    int slave = -1;       // sending side
    Pin pin = Pin::same;
    bool realtime = true; // both ends SCHED_FIFO at the same priority
    int limit_s = 120;    // a transfer still running after this long is stopped and counts as failed
};

const char *const SENT = "sent.bin";
const char *const RECEIVED = "received.bin";
constexpr int LINGER_MS = 2000; // how long a sender may stay after the receiver has ended

void make_raw(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        die("tcgetattr");
    }
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

// Starts one end with `line` as its standard input (and, for lrzsz, its standard output), on
// CPU `cpu` when that is not negative.
pid_t start(const Setup &setup, const std::vector<std::string> &args, int line, bool line_is_stdout, int cpu)
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        die("fork");
    }
    if (pid > 0) {
        return pid;
    }
    if (::chdir(setup.dir.c_str()) != 0 || ::dup2(line, 0) < 0) {
        _exit(127);
    }
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
    }
    if (setup.realtime) {
        const sched_param param{1};
        ::sched_setscheduler(0, SCHED_FIFO, &param);
    }
    if (line_is_stdout) {
        ::dup2(line, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    std::vector<char *> argv;
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
}

std::vector<std::string> sender_args(const Setup &setup, End end)
{
    switch (end) {
    case End::loop:
        return {setup.self, "--role", "loop-send", std::to_string(setup.size / 1024)};
    case End::ours:
        return {setup.self, "--role", "send", SENT};
    case End::lrzsz:
        return {"sx", "-k", "-q", SENT}; // 1024-byte blocks; CRC as the receiver asks for it
    }
    return {};
}

std::vector<std::string> receiver_args(const Setup &setup, End end)
{
    switch (end) {
    case End::loop:
        return {setup.self, "--role", "loop-recv", std::to_string(setup.size / 1024)};
    case End::ours:
        return {setup.self, "--role", "recv", RECEIVED};
    case End::lrzsz:
        return {"rx", "-c", "-q", RECEIVED}; // XMODEM-CRC
    }
    return {};
}

double cpu_seconds(const rusage &usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One end of a transfer, watched through a pidfd.
struct Process {
    pid_t pid = -1;
    mf::Fd pidfd;
    int status = 0;
    double cpu = 0; // s, once ended
    bool ended = false;
    bool stopped = false; // ended by us

    explicit Process(pid_t id) : pid(id)
    {
        // Through syscall(): the glibc header of this release lacks C linkage for C++.
        pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pidfd) {
            die("pidfd_open");
        }
    }

    // Waits up to `timeout_ms` (-1: no limit) for the end; reaps it with its CPU time.
    bool wait(int timeout_ms)
    {
        pollfd entry{pidfd.get(), POLLIN, 0};
        int ready;
        while ((ready = ::poll(&entry, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        if (ready <= 0) {
            return false;
        }
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) != pid) {
            die("wait4");
        }
        cpu = cpu_seconds(usage);
        ended = true;
        return true;
    }

    void stop(int signal)
    {
        stopped = true;
        ::kill(pid, signal);
        wait(-1);
    }

    bool succeeded() const { return !stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

bool same_files(const std::string &a, const std::string &b)
{
    FILE *fa = std::fopen(a.c_str(), "rb");
    FILE *fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (same) {
        const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa);
        const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
        if (na == 0) {
            break;
        }
    }
    if (fa) {
        std::fclose(fa);
    }
    if (fb) {
        std::fclose(fb);
    }
    return same;
}

std::optional<Sample> run_once(const Setup &setup, const Scenario &scenario)
{
    const std::string received = setup.dir + "/" + RECEIVED;
    ::unlink(received.c_str());
    make_raw(setup.master);
    make_raw(setup.slave);
    ::tcflush(setup.master, TCIOFLUSH);
    ::tcflush(setup.slave, TCIOFLUSH);
    const int sender_cpu = setup.pin == Pin::none ? -1 : 0;
    const int receiver_cpu = setup.pin == Pin::none ? -1 : setup.pin == Pin::same ? 0 : 1;

    const auto begin = Clock::now();
    Process receiver(start(setup, receiver_args(setup, scenario.receiver), setup.master,
                           scenario.receiver == End::lrzsz, receiver_cpu));
    Process sender(start(setup, sender_args(setup, scenario.sender), setup.slave,
                         scenario.sender == End::lrzsz, sender_cpu));

    if (!receiver.wait(setup.limit_s * 1000)) {
        receiver.stop(SIGKILL);
    }
    const auto end = Clock::now();
    // sx may linger after its EOT was acknowledged: that time is not part of the transfer, and a
    // sender still there a while after the receiver has the whole file is stopped.
    bool lingered = false;
    if (!sender.wait(LINGER_MS)) {
        sender.stop(SIGTERM);
        lingered = true;
    }

    const bool data_ok = scenario.receiver == End::loop || same_files(setup.dir + "/" + SENT, received);
    const bool sender_ok = sender.succeeded() || (lingered && scenario.sender == End::lrzsz);
    const double seconds = std::chrono::duration<double>(end - begin).count();
    if (!receiver.succeeded() || !sender_ok || !data_ok) {
        std::printf("  %-26s FAILED after %.3f s: receiver %s, sender %s, data %s\n", scenario.name, seconds,
                    receiver.stopped       ? "stopped at the time limit"
                    : receiver.succeeded() ? "ok"
                                           : "failed",
                    sender.succeeded() ? "ok"
                    : lingered         ? "stopped"
                                       : "failed",
                    data_ok ? "same" : "DIFFERENT");
        std::fflush(stdout);
        return std::nullopt;
    }
    const Sample sample{seconds, sender.cpu, receiver.cpu};
    std::printf("  %-26s %8.3f s  CPU %.3f + %.3f s%s\n", scenario.name, sample.seconds, sample.sender_cpu,
                sample.receiver_cpu, lingered ? "  (sx lingered, stopped)" : "");
    std::fflush(stdout);
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
    double mib_per_s = 0; // median payload throughput
    double min_mib_per_s = 0;
    double max_mib_per_s = 0;
    double sender_ms_per_mib = 0; // median CPU time per MiB of payload
    double receiver_ms_per_mib = 0;
    double both_ms_per_mib = 0;
};

Summary summarise(const std::vector<Sample> &samples, std::size_t size)
{
    const double mib = static_cast<double>(size) / MIB;
    std::vector<double> rate, sender, receiver, both;
    for (const auto &s : samples) {
        rate.push_back(mib / s.seconds);
        sender.push_back(s.sender_cpu * 1000 / mib);
        receiver.push_back(s.receiver_cpu * 1000 / mib);
        both.push_back((s.sender_cpu + s.receiver_cpu) * 1000 / mib);
    }
    return {median(rate),
            *std::min_element(rate.begin(), rate.end()),
            *std::max_element(rate.begin(), rate.end()),
            median(sender),
            median(receiver),
            median(both)};
}

// Whether `key` is in the comma-separated list `only` (an empty list selects every scenario).
bool selected(const std::string &only, const std::string &key)
{
    return only.empty() || ("," + only + ",").find("," + key + ",") != std::string::npos;
}

std::string self_path()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        die("readlink /proc/self/exe");
    }
    return std::string(path, static_cast<std::size_t>(n));
}

void write_payload(const Setup &setup)
{
    std::vector<std::uint8_t> data(setup.size);
    std::mt19937_64 random(7);
    for (auto &byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    const std::string path = setup.dir + "/" + SENT;
    mf::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!file || !mf::write_all(file.get(), data.data(), data.size())) {
        die(path.c_str());
    }
}

void print_ratios(const std::vector<Summary> &summary)
{
    const auto rate = [&](std::size_t i) { return summary[i].mib_per_s; };
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const double ours_limit = rate(OURS_OURS) / rate(LIMIT);
    const double ours_lrzsz = rate(OURS_OURS) / rate(SX_RX);
    const double sender = rate(OURS_RX) / rate(SX_RX);
    const double receiver = rate(SX_OURS) / rate(SX_RX);
    const double cpu = summary[OURS_OURS].both_ms_per_mib / summary[SX_RX].both_ms_per_mib;
    std::printf("\nRatios of medians                                   value   target\n");
    std::printf("ours->ours / limit loop                          %8.3f   >= 0.5  %s\n", ours_limit,
                verdict(ours_limit >= 0.5));
    std::printf("ours->ours / sx->rx                              %8.3f   >= 3    %s\n", ours_lrzsz,
                verdict(ours_lrzsz >= 3));
    std::printf("ours->rx / sx->rx   (our sender beside sx)       %8.3f   >= 1    %s\n", sender,
                verdict(sender >= 1));
    std::printf("sx->ours / sx->rx   (our receiver beside rx)     %8.3f   >= 1    %s\n", receiver,
                verdict(receiver >= 1));
    std::printf("CPU per MiB, both ends: ours->ours / sx->rx      %8.3f   <= 0.5  %s\n", cpu,
                verdict(cpu <= 0.5));
    std::printf(
        "CPU per MiB, both ends: limit loop / sx->rx      %8.3f   (the floor: a write and a read a block)\n",
        summary[LIMIT].both_ms_per_mib / summary[SX_RX].both_ms_per_mib);
    std::printf("CPU per MiB, sender:    ours / sx (into rx)      %8.3f\n",
                summary[OURS_RX].sender_ms_per_mib / summary[SX_RX].sender_ms_per_mib);
    std::printf("CPU per MiB, receiver:  ours / rx (from sx)      %8.3f\n",
                summary[SX_OURS].receiver_ms_per_mib / summary[SX_RX].receiver_ms_per_mib);
    std::printf("Beside the limit loop: ours->rx %.3f, sx->ours %.3f, sx->rx %.3f\n",
                rate(OURS_RX) / rate(LIMIT), rate(SX_OURS) / rate(LIMIT), rate(SX_RX) / rate(LIMIT));
}

struct Config {
    std::size_t size_mib = 8;
    int reps = 5;
    std::string tmp = "/tmp";
    Pin pin = Pin::same;
    bool realtime = true;
    std::string only;
    int limit_s = 120;
};

int run_bench(const Config &config)
{
    Setup setup;
    setup.pin = config.pin;
    setup.limit_s = config.limit_s;
    if (config.realtime) {
        // Only to learn whether the ends may run at real-time priority.
        const sched_param param{1};
        setup.realtime = ::sched_setscheduler(0, SCHED_FIFO, &param) == 0;
        const sched_param normal{0};
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
    } else {
        setup.realtime = false;
    }
    setup.self = self_path();
    setup.size = config.size_mib * MIB;
    std::string dir_template = config.tmp + "/xmodem_bench.XXXXXX";
    if (::mkdtemp(dir_template.data()) == nullptr) {
        die("mkdtemp");
    }
    setup.dir = dir_template;
    write_payload(setup);

    mf::PseudoTerminal pty = mf::open_pseudo_terminal();
    if (!pty.master) {
        die("posix_openpt");
    }
    mf::Fd master = std::move(pty.master);
    mf::Fd slave(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        die("open pty slave");
    }
    setup.master = master.get();
    setup.slave = slave.get();

    const char *const placement = config.pin == Pin::same    ? "both ends on CPU 0"
                                  : config.pin == Pin::split ? "sender on CPU 0, receiver on CPU 1"
                                                             : "ends not pinned";
    std::printf(
        "XMODEM-1K over one pseudo-terminal pair: %zu MiB payload, %d repetitions (interleaved), %s, %s\n",
        config.size_mib, config.reps, placement,
        setup.realtime ? "both at real-time priority (SCHED_FIFO 1)" : "normal priority");
    std::vector<std::vector<Sample>> samples(std::size(SCENARIOS));
    std::vector<int> failures(std::size(SCENARIOS));
    for (int rep = 0; rep < config.reps; ++rep) {
        for (std::size_t i = 0; i < std::size(SCENARIOS); ++i) {
            if (!selected(config.only, SCENARIOS[i].key)) {
                continue;
            }
            if (const auto sample = run_once(setup, SCENARIOS[i])) {
                samples[i].push_back(*sample);
            } else {
                ++failures[i];
            }
        }
    }
    ::unlink((setup.dir + "/" + SENT).c_str());
    ::unlink((setup.dir + "/" + RECEIVED).c_str());
    ::rmdir(setup.dir.c_str());

    std::printf("\n%-28s %9s %15s %28s\n", "median of each", "MiB/s", "(min..max)",
                "CPU ms/MiB: send recv both");
    std::vector<Summary> summary(std::size(SCENARIOS));
    bool complete = true;
    for (std::size_t i = 0; i < std::size(SCENARIOS); ++i) {
        if (!selected(config.only, SCENARIOS[i].key)) {
            complete = false;
            continue;
        }
        if (samples[i].empty()) {
            std::printf("%-28s no successful transfer\n", SCENARIOS[i].name);
            complete = false;
            continue;
        }
        summary[i] = summarise(samples[i], setup.size);
        const Summary &s = summary[i];
        std::printf("%-28s %9.2f %7.2f..%-7.2f %14.2f %6.2f %6.2f", SCENARIOS[i].name, s.mib_per_s,
                    s.min_mib_per_s, s.max_mib_per_s, s.sender_ms_per_mib, s.receiver_ms_per_mib,
                    s.both_ms_per_mib);
        if (failures[i] > 0) {
            std::printf("   (%d of %d failed)", failures[i], config.reps);
        }
        std::printf("\n");
    }
    if (complete) {
        print_ratios(summary);
    } else if (!samples[LIMIT].empty() && !samples[OURS_OURS].empty()) {
        std::printf("\nours->ours / limit loop %.3f\n",
                    summary[OURS_OURS].mib_per_s / summary[LIMIT].mib_per_s);
    }
    const bool failed = std::any_of(failures.begin(), failures.end(), [](int n) { return n > 0; });
    if (failed) {
        std::printf("\nSome transfers failed (see above); medians are of the successful ones.\n");
    }
    return complete ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--role") {
        return run_role(argv[2], argv[3]);
    }
    const char *const usage =
        "usage: xmodem_bench [--size-mib N] [--reps N] [--tmp DIR] [--pin same|split|none] [--rt on|off]\n"
        "                    [--limit-s N]\n"
        "                    [--only limit,ours-ours,ours-rx,sx-ours,sx-rx]\n";
    Config config;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 == argc) {
            std::fputs(usage, stderr);
            return 2;
        }
        const std::string value = argv[i + 1];
        if (option == "--size-mib") {
            config.size_mib = static_cast<std::size_t>(std::atol(value.c_str()));
        } else if (option == "--reps") {
            config.reps = std::atoi(value.c_str());
        } else if (option == "--tmp") {
            config.tmp = value;
        } else if (option == "--only") {
            config.only = value;
        } else if (option == "--limit-s") {
            config.limit_s = std::atoi(value.c_str());
        } else if (option == "--rt" && (value == "on" || value == "off")) {
            config.realtime = value == "on";
        } else if (option == "--pin" && (value == "same" || value == "split" || value == "none")) {
            config.pin = value == "same" ? Pin::same : value == "split" ? Pin::split : Pin::none;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (config.size_mib == 0 || config.reps <= 0 || config.limit_s <= 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    return run_bench(config);
}
