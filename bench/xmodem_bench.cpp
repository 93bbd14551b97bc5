// Transfer benchmark over one pseudo-terminal pair: payload throughput and CPU time per MiB of
// both ends, for a minimal stop-and-wait loop (the line's limit), our sender and receiver, and
// lrzsz's sx and rx as black-box peers, in every combination that includes one of ours.
//
//   xmodem_bench [--size-mib N] [--reps N] [--tmp DIR]
//
// Each end runs in its own process (this program started again with --role, or sx/rx), so the
// CPU time that wait4 reports is attributable to that end. The sending end always sits on the
// slave side (the device the updater opens), the receiving end on the master side (the modem).
// A transfer is timed from the start of the two processes until the receiving process has the
// whole file and has exited; sx lingers after its EOT was acknowledged, which is not counted.
// Every received file is compared with the one sent.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fd.h"
#include "ttyhelper.h"
#include "xmodem.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t FRAME_1K = mf::xmodem_frame_size(1024);

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "xmodem_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// --- The ends, each run as its own process with the line on standard input ---

bool write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The line's limit: one write of a 1029-byte frame, one blocking read of the answer, repeat.
int loop_send(long blocks)
{
    std::uint8_t frame[FRAME_1K];
    std::memset(frame, 0x5a, sizeof frame);
    for (long i = 0; i < blocks; ++i) {
        if (!write_all(0, frame, sizeof frame)) {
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
    const std::uint8_t ack = mf::ACKNOWLEDGED;
    for (long i = 0; i < blocks; ++i) {
        while (pending < FRAME_1K) {
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) {
                return 1;
            }
            pending += static_cast<std::size_t>(n);
        }
        pending -= FRAME_1K;
        if (!write_all(0, &ack, 1)) {
            return 1;
        }
    }
    return 0;
}

int ours_send(const char* path)
{
    mf::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) {
        die(path);
    }
    return mf::xmodem_transmit(0, file.get()) ? 0 : 1;
}

int ours_receive(const char* path)
{
    mf::Fd file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) {
        die(path);
    }
    return mf::xmodem_receive(0, file.get()) ? 0 : 1;
}

int run_role(const std::string& role, const char* argument)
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
    const char* key; // for --only
    const char* name;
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
    bool pin = true;      // sender on CPU 0, receiver on CPU 1
};

const char* const SENT = "sent.bin";
const char* const RECEIVED = "received.bin";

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
pid_t start(const Setup& setup, const std::vector<std::string>& args, int line, bool line_is_stdout, int cpu)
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
    if (line_is_stdout) {
        ::dup2(line, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
}

std::vector<std::string> sender_args(const Setup& setup, End end)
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

std::vector<std::string> receiver_args(const Setup& setup, End end)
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

double cpu_seconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Waits up to `timeout_ms` for `pid` to end; reaps it and returns its status and CPU time,
// or nothing when it is still running.
std::optional<std::pair<int, double>> wait_end(pid_t pid, int pidfd, int timeout_ms)
{
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&entry, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
        return std::nullopt;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        die("wait4");
    }
    return std::make_pair(status, cpu_seconds(usage));
}

bool same_files(const std::string& a, const std::string& b)
{
    FILE* fa = std::fopen(a.c_str(), "rb");
    FILE* fb = std::fopen(b.c_str(), "rb");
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

int open_pidfd(pid_t pid)
{
    // Through syscall(): the glibc header of this release lacks C linkage for C++.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        die("pidfd_open");
    }
    return fd;
}

std::optional<Sample> run_once(const Setup& setup, const Scenario& scenario)
{
    const std::string received = setup.dir + "/" + RECEIVED;
    ::unlink(received.c_str());
    make_raw(setup.master);
    make_raw(setup.slave);
    ::tcflush(setup.master, TCIOFLUSH);
    ::tcflush(setup.slave, TCIOFLUSH);

    const auto begin = Clock::now();
    const pid_t receiver = start(setup, receiver_args(setup, scenario.receiver), setup.master,
                                 scenario.receiver == End::lrzsz, setup.pin ? 1 : -1);
    const pid_t sender = start(setup, sender_args(setup, scenario.sender), setup.slave,
                               scenario.sender == End::lrzsz, setup.pin ? 0 : -1);
    mf::Fd receiver_fd(open_pidfd(receiver));
    mf::Fd sender_fd(open_pidfd(sender));

    auto receiver_end = wait_end(receiver, receiver_fd.get(), 300000);
    const auto end = Clock::now();
    if (!receiver_end) {
        ::kill(receiver, SIGKILL);
        receiver_end = wait_end(receiver, receiver_fd.get(), -1);
    }
    // sx may linger after its EOT was acknowledged; that time is not part of the transfer, and a
    // sender still running a few seconds after the receiver has ended is stopped.
    auto sender_end = wait_end(sender, sender_fd.get(), 5000);
    if (!sender_end) {
        ::kill(sender, SIGTERM);
        sender_end = wait_end(sender, sender_fd.get(), -1);
    }

    const bool receiver_ok = WIFEXITED(receiver_end->first) && WEXITSTATUS(receiver_end->first) == 0;
    const bool sender_ok = WIFEXITED(sender_end->first) && WEXITSTATUS(sender_end->first) == 0;
    const bool data_ok = scenario.receiver == End::loop || same_files(setup.dir + "/" + SENT, received);
    if (!receiver_ok || !sender_ok || !data_ok) {
        std::printf("  %s: FAILED (receiver status %#x, sender status %#x, data %s)\n", scenario.name,
                    receiver_end->first, sender_end->first, data_ok ? "same" : "DIFFERENT");
        return std::nullopt;
    }
    const Sample sample{std::chrono::duration<double>(end - begin).count(), sender_end->second,
                        receiver_end->second};
    std::printf("  %-26s %8.3f s  CPU %.3f + %.3f s\n", scenario.name, sample.seconds, sample.sender_cpu,
                sample.receiver_cpu);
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
    double mib_per_s = 0;      // median payload throughput
    double min_mib_per_s = 0;
    double max_mib_per_s = 0;
    double sender_ms_per_mib = 0;   // median CPU time per MiB of payload
    double receiver_ms_per_mib = 0;
    double both_ms_per_mib = 0;
};

Summary summarise(const std::vector<Sample>& samples, std::size_t size)
{
    const double mib = static_cast<double>(size) / MIB;
    std::vector<double> rate, sender, receiver, both;
    for (const auto& s : samples) {
        rate.push_back(mib / s.seconds);
        sender.push_back(s.sender_cpu * 1000 / mib);
        receiver.push_back(s.receiver_cpu * 1000 / mib);
        both.push_back((s.sender_cpu + s.receiver_cpu) * 1000 / mib);
    }
    return {median(rate),     *std::min_element(rate.begin(), rate.end()),
            *std::max_element(rate.begin(), rate.end()), median(sender), median(receiver),
            median(both)};
}

// Whether `key` is in the comma-separated list `only` (an empty list selects every scenario).
bool selected(const std::string& only, const std::string& key)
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

void write_payload(const Setup& setup)
{
    std::vector<std::uint8_t> data(setup.size);
    std::mt19937_64 random(7);
    for (auto& byte : data) {
        byte = static_cast<std::uint8_t>(random());
    }
    const std::string path = setup.dir + "/" + SENT;
    mf::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!file || !write_all(file.get(), data.data(), data.size())) {
        die(path.c_str());
    }
}

int run_bench(std::size_t size_mib, int reps, const std::string& tmp, bool pin, const std::string& only)
{
    Setup setup;
    setup.pin = pin;
    setup.self = self_path();
    setup.size = size_mib * MIB;
    std::string dir_template = tmp + "/xmodem_bench.XXXXXX";
    if (::mkdtemp(dir_template.data()) == nullptr) {
        die("mkdtemp");
    }
    setup.dir = dir_template;
    write_payload(setup);

    mf::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        die("posix_openpt");
    }
    mf::Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        die("open pty slave");
    }
    setup.master = master.get();
    setup.slave = slave.get();

    std::printf("XMODEM-1K over a pseudo-terminal: %zu MiB payload, %d repetitions (interleaved), %s\n",
                size_mib, reps, pin ? "sender on CPU 0, receiver on CPU 1" : "not pinned");
    std::vector<std::vector<Sample>> samples(std::size(SCENARIOS));
    bool failed = false;
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t i = 0; i < std::size(SCENARIOS); ++i) {
            if (!selected(only, SCENARIOS[i].key)) {
                continue;
            }
            const auto sample = run_once(setup, SCENARIOS[i]);
            if (sample) {
                samples[i].push_back(*sample);
            } else {
                failed = true;
            }
        }
    }
    ::unlink((setup.dir + "/" + SENT).c_str());
    ::unlink((setup.dir + "/" + RECEIVED).c_str());
    ::rmdir(setup.dir.c_str());

    std::printf("\n%-28s %9s %15s %28s\n", "", "MiB/s", "(min..max)", "CPU ms/MiB: send recv both");
    std::vector<Summary> summary(std::size(SCENARIOS));
    for (std::size_t i = 0; i < std::size(SCENARIOS); ++i) {
        if (!selected(only, SCENARIOS[i].key)) {
            continue;
        }
        if (samples[i].empty()) {
            std::printf("%-28s no successful run\n", SCENARIOS[i].name);
            continue;
        }
        summary[i] = summarise(samples[i], setup.size);
        const Summary& s = summary[i];
        std::printf("%-28s %9.2f %7.2f..%-7.2f %14.2f %6.2f %6.2f\n", SCENARIOS[i].name, s.mib_per_s,
                    s.min_mib_per_s, s.max_mib_per_s, s.sender_ms_per_mib, s.receiver_ms_per_mib,
                    s.both_ms_per_mib);
    }
    if (failed) {
        std::printf("\nSome transfers failed; no ratios.\n");
        return 1;
    }
    if (!only.empty()) {
        if (!samples[LIMIT].empty() && !samples[OURS_OURS].empty()) {
            std::printf("\nours->ours / limit loop %.3f\n", summary[OURS_OURS].mib_per_s / summary[LIMIT].mib_per_s);
        }
        return 0;
    }

    const auto rate = [&](std::size_t i) { return summary[i].mib_per_s; };
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const double cpu_ratio = summary[OURS_OURS].both_ms_per_mib / summary[SX_RX].both_ms_per_mib;
    std::printf("\nRatios of medians                                  value   target\n");
    std::printf("ours->ours / limit loop                         %8.3f   >= 0.5  %s\n",
                rate(OURS_OURS) / rate(LIMIT), verdict(rate(OURS_OURS) / rate(LIMIT) >= 0.5));
    std::printf("ours->ours / sx->rx                             %8.3f   >= 3    %s\n",
                rate(OURS_OURS) / rate(SX_RX), verdict(rate(OURS_OURS) / rate(SX_RX) >= 3));
    std::printf("ours->rx / sx->rx   (our sender vs sx)          %8.3f   >= 1    %s\n",
                rate(OURS_RX) / rate(SX_RX), verdict(rate(OURS_RX) >= rate(SX_RX)));
    std::printf("sx->ours / sx->rx   (our receiver vs rx)        %8.3f   >= 1    %s\n",
                rate(SX_OURS) / rate(SX_RX), verdict(rate(SX_OURS) >= rate(SX_RX)));
    std::printf("CPU per MiB, both ends: ours->ours / sx->rx     %8.3f   <= 0.5  %s\n", cpu_ratio,
                verdict(cpu_ratio <= 0.5));
    std::printf("(ours->rx / limit %.3f, sx->ours / limit %.3f, sx->rx / limit %.3f)\n", rate(OURS_RX) / rate(LIMIT),
                rate(SX_OURS) / rate(LIMIT), rate(SX_RX) / rate(LIMIT));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--role") {
        return run_role(argv[2], argv[3]);
    }
    std::size_t size_mib = 8;
    int reps = 5;
    std::string tmp = "/tmp";
    bool pin = true;
    std::string only;
    const char* const usage = "usage: xmodem_bench [--size-mib N] [--reps N] [--tmp DIR] [--no-pin]\n"
                              "                    [--only limit,ours-ours,ours-rx,sx-ours,sx-rx]\n";
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--no-pin") {
            pin = false;
            --i;
        } else if (i + 1 == argc) {
            std::fputs(usage, stderr);
            return 2;
        } else if (option == "--size-mib") {
            size_mib = static_cast<std::size_t>(std::atol(argv[i + 1]));
        } else if (option == "--reps") {
            reps = std::atoi(argv[i + 1]);
        } else if (option == "--only") {
            only = argv[i + 1];
        } else if (option == "--tmp") {
            tmp = argv[i + 1];
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (size_mib == 0 || reps <= 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    return run_bench(size_mib, reps, tmp, pin, only);
}
