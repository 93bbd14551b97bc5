// The XMODEM module against an independent implementation: lrzsz's rx and sx, run as black-box
// peers on pseudo-terminals.
#include "harness/child.h"
#include "harness/files.h"
#include "harness/line.h"
#include "xmodem.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <tuple>

namespace mf {
namespace {

using namespace mf::testing;

const std::size_t SIZES[] = {0, 1, 127, 128, 1023, 1024, 2500, 262145, 3 * 1024 * 1024 + 1000};

// True when the process is blocked in a read on its standard input, or has ended. The kernel
// names the system call only while the process is off the processor ("running" otherwise). Where
// that is not readable, an interruptible sleep stands for the read.
bool reading_stdin_or_ended(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z') {
        return true;
    }
    std::ifstream call(proc + "/syscall");
    std::string first, fd;
    if (!(call >> first)) {
        return line[paren + 2] == 'S';
    }
    return first != "running" && (call >> fd) && std::stol(first) == SYS_read && fd == "0x0";
}

// Carries bytes between our end of a line and rx, whose input and output are two pseudo-terminals.
// rx discards its unread input right after each byte it writes ("C", ACK, NAK). On a serial line
// our next frame is still on its way by then; on a pty it may already be there and be lost (EOT,
// sent only once, included). So after each byte from rx the relay holds our bytes until rx
// blocks in its next read, as a line with some latency would.
class PacedRelay {
  public:
    PacedRelay(int ours, int to_peer, int from_peer, pid_t peer)
        : ours_(ours), to_peer_(to_peer), from_peer_(from_peer), peer_(peer)
    {
        if (::pipe(stop_) != 0) {
            throw std::runtime_error("pipe failed");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~PacedRelay()
    {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

  private:
    void run()
    {
        bool hold = false;
        char buffer[8192];
        for (;;) {
            if (hold && reading_stdin_or_ended(peer_)) {
                hold = false;
            }
            pollfd entries[3] = {
                {stop_[0], POLLIN, 0}, {from_peer_, POLLIN, 0}, {hold ? -1 : ours_, POLLIN, 0}};
            const timespec tick{0, 100000};
            if (::ppoll(entries, 3, hold ? &tick : nullptr, nullptr) < 0) {
                continue;
            }
            if (entries[0].revents != 0) {
                return;
            }
            if (entries[1].revents != 0) {
                const ssize_t n = ::read(from_peer_, buffer, sizeof buffer);
                if (n <= 0) {
                    from_peer_ = -1; // rx has ended
                    hold = false;
                } else {
                    write_or_throw(ours_, buffer, static_cast<std::size_t>(n));
                    hold = true;
                }
            }
            if (entries[2].revents != 0 && !hold) {
                const ssize_t n = ::read(ours_, buffer, sizeof buffer);
                if (n > 0) {
                    write_or_throw(to_peer_, buffer, static_cast<std::size_t>(n));
                }
            }
        }
    }

    int ours_;
    int to_peer_;
    int from_peer_;
    pid_t peer_;
    int stop_[2];
    std::thread thread_;
};

std::string lrzsz(const char *program)
{
    const std::string path = find_program(program);
    if (path.empty()) {
        ADD_FAILURE() << program << " (Debian package lrzsz) is not installed";
    }
    return path;
}

// What an XMODEM receiver stores: the file, then pad bytes up to the block's end (at most 127).
void expect_original_plus_padding(const std::string &received, const std::string &original)
{
    ASSERT_GE(received.size(), original.size());
    EXPECT_TRUE(received.compare(0, original.size(), original) == 0) << "data differ";
    const std::string tail = received.substr(original.size());
    EXPECT_LE(tail.size(), 127u);
    EXPECT_EQ(tail, std::string(tail.size(), PAD));
}

TEST(Lrzsz, OurSenderToRx)
{
    const std::string rx = lrzsz("rx");
    if (rx.empty()) {
        return;
    }
    for (const std::size_t size : SIZES) {
        SCOPED_TRACE(::testing::Message() << size << " bytes");
        TempDir dir;
        // rx's input and output on separate ptys: when it ends, rx discards the output still
        // queued on its standard input's tty, which on a single pty would be its own last ACK.
        PtyPair to_rx = PtyPair::open(), from_rx = PtyPair::open(), ours = PtyPair::open();
        // rx refuses absolute names in its default restricted mode.
        Child receiver({rx, "-c", "-q", "received"}, to_rx.slave.get(), from_rx.slave.get(), dir.path(),
                       dir.path() + "/rx.log");
        to_rx.slave.reset();
        from_rx.slave.reset();
        const std::string content = pattern(size, static_cast<unsigned>(size));
        Fd file = memory_file(content);
        {
            PacedRelay relay(ours.master.get(), to_rx.master.get(), from_rx.master.get(), receiver.pid());
            XmodemLog log;
            XmodemProgress progress;
            XmodemOptions options = log.watching();
            // rx discards its input right after each answer it writes: a frame sent again because
            // a busy machine held an answer past the sender's 1 s can be cut short by that discard,
            // and rx then reads a broken frame. The sender waits as long as rx does for a block
            // (10 s), so a frame goes again only when rx asked for it.
            options.ack_timeout = 10000;
            options.on_progress = [&progress](const XmodemProgress &now) { progress = now; };
            EXPECT_TRUE(xmodem_transmit(ours.slave.get(), file.get(), options))
                << log.text() << "sent " << progress.sent << " of " << progress.total << ", "
                << progress.resent << " frames again";
            EXPECT_EQ(receiver.wait(10000), 0) << read_file(dir.path() + "/rx.log");
        }
        const std::string received = read_file(dir.path() + "/received");
        EXPECT_EQ(received.size(), (size + 127) / 128 * 128);
        expect_original_plus_padding(received, content);
    }
}

// rx asks for the transfer once and then waits for the first block (its next request comes only
// after its 10 s timeout), so when it is started first the sender tool must act on the request it
// finds waiting on its tty.
TEST(Lrzsz, SendToolToRxInEitherOrder)
{
    const std::string rx = lrzsz("rx");
    if (rx.empty()) {
        return;
    }
    for (const bool receiver_first : {true, false}) {
        SCOPED_TRACE(receiver_first ? "receiver first" : "sender first");
        TempDir dir;
        const std::string content = pattern(5000, 5);
        write_file(dir.path() + "/image", content);
        PtyPair to_rx = PtyPair::open(), from_rx = PtyPair::open(), ours = PtyPair::open();
        std::unique_ptr<Child> receiver, sender;
        std::unique_ptr<PacedRelay> relay;
        const auto start_receiver = [&] {
            receiver = std::make_unique<Child>(std::vector<std::string>{rx, "-c", "-q", "received"},
                                               to_rx.slave.get(), from_rx.slave.get(), dir.path(),
                                               dir.path() + "/rx.log");
            to_rx.slave.reset();
            from_rx.slave.reset();
            relay = std::make_unique<PacedRelay>(ours.master.get(), to_rx.master.get(), from_rx.master.get(),
                                                 receiver->pid());
        };
        const auto start_sender = [&] {
            sender = std::make_unique<Child>(
                executable_command("xmodem-send", {ours.slave_path, dir.path() + "/image"}), -1, -1,
                std::string(), dir.path() + "/send.out");
        };
        std::chrono::steady_clock::time_point both_started;
        if (receiver_first) {
            start_receiver();
            ASSERT_TRUE(holds_within(5000, [&] { return waiting_bytes(ours.slave.get()) > 0; }))
                << "rx's request did not arrive";
            both_started = std::chrono::steady_clock::now();
            start_sender();
        } else {
            start_sender();
            ASSERT_TRUE(holds_within(5000, [&] { return waits_on(sender->pid(), ours.slave_path); }))
                << "the sender did not start waiting";
            both_started = std::chrono::steady_clock::now();
            start_receiver();
        }
        EXPECT_EQ(sender->wait(20000), 0);
        EXPECT_EQ(receiver->wait(20000), 0) << read_file(dir.path() + "/rx.log");
        const auto took = std::chrono::steady_clock::now() - both_started;
        relay.reset();
        // rx holds its answer to EOT back for 1 s.
        EXPECT_LT(took, std::chrono::milliseconds(10000))
            << "rx's and the sender's 10 s waits for each other";
        EXPECT_EQ(read_file(dir.path() + "/send.out"), "");
        const std::string received = read_file(dir.path() + "/received");
        EXPECT_EQ(received.size(), 5120u);
        expect_original_plus_padding(received, content);
    }
}

TEST(Lrzsz, Sx1kToOurReceiver)
{
    const std::string sx = lrzsz("sx");
    if (sx.empty()) {
        return;
    }
    for (const std::size_t size : SIZES) {
        SCOPED_TRACE(::testing::Message() << size << " bytes");
        TempDir dir;
        const std::string content = pattern(size, static_cast<unsigned>(size) + 7);
        write_file(dir.path() + "/image", content);
        PtyPair pty = PtyPair::open();
        Child sender({sx, "-k", "-q", "image"}, pty.slave.get(), pty.slave.get(), dir.path(),
                     dir.path() + "/sx.log");
        pty.slave.reset(); // when sx ends, the receiver sees the hang-up
        Fd file = memory_file();
        EXPECT_TRUE(xmodem_receive(pty.master.get(), file.get()));
        EXPECT_EQ(sender.wait(10000), 0) << read_file(dir.path() + "/sx.log");
        // sx sends an empty file as a lone EOT, so nothing at all is written for it.
        expect_original_plus_padding(file_content(file.get()), content);
    }
}

// Waits until the file at `path` holds at least `size` bytes; false after `timeout_ms`.
bool grows_to(const std::string &path, off_t size, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    struct stat info {};
    while (::stat(path.c_str(), &info) != 0 || info.st_size < size) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until `pid` has `path` open (and has had the time to discard input queued before);
// false after `timeout_ms`.
bool has_open(pid_t pid, const std::string &path, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for (;;) {
        for (int fd = 0; fd < 16; ++fd) {
            char target[4096];
            const ssize_t n = ::readlink((fds + std::to_string(fd)).c_str(), target, sizeof target);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Milliseconds from `start` until `child` ends, or -1 when it has not ended after `limit_ms`.
long long ends_within(Child &child, std::chrono::steady_clock::time_point start, int limit_ms, int &status)
{
    status = child.wait(limit_ms);
    if (status < 0) {
        return -1;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// When xmodem-send fails after the transfer has started, it cancels with CAN bytes: rx stops at
// once instead of waiting out its time limits (about ten seconds a try, with several tries).
TEST(Lrzsz, FailingXmodemSendStopsRxAtOnce)
{
    const std::string rx = lrzsz("rx");
    if (rx.empty()) {
        return;
    }
    TempDir dir;
    write_file(dir.path() + "/image", pattern(4 * 1024 * 1024, 5));
    PtyPair to_rx = PtyPair::open(), from_rx = PtyPair::open(), ours = PtyPair::open();
    // The sender first: it discards what came before it opened the tty, rx's first "C" included.
    Child sender(executable_command("xmodem-send", {ours.slave_path, dir.path() + "/image"}), -1, -1, {},
                 dir.path() + "/send.log");
    ASSERT_TRUE(has_open(sender.pid(), ours.slave_path, 10000));
    Child receiver({rx, "-c", "-q", "received"}, to_rx.slave.get(), from_rx.slave.get(), dir.path(),
                   dir.path() + "/rx.log");
    to_rx.slave.reset();
    from_rx.slave.reset();
    PacedRelay relay(ours.master.get(), to_rx.master.get(), from_rx.master.get(), receiver.pid());
    ASSERT_TRUE(grows_to(dir.path() + "/received", 8192, 20000)) << "the transfer did not get under way";
    ::kill(sender.pid(), SIGTERM); // a failure in the middle of the transfer
    EXPECT_EQ(sender.wait(10000), 1);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(read_file(dir.path() + "/send.log"), "XModem transfer interrupted by signal 15\n");
    int status = 0;
    const long long ms = ends_within(receiver, ended, 5000, status);
    EXPECT_GE(ms, 0) << "rx still waits for the sender: " << read_file(dir.path() + "/rx.log");
    EXPECT_NE(status, 0) << "rx reports the cancelled transfer as a failure";
    std::printf("rx ended %lld ms after xmodem-send\n", ms);
}

// When xmodem-recv fails after the transfer has started, it cancels with CAN bytes: sx stops at
// once. A block the file cannot take is never acknowledged, so sx cannot take it for stored.
TEST(Lrzsz, FailingXmodemRecvStopsSxAtOnce)
{
    const std::string sx = lrzsz("sx");
    if (sx.empty()) {
        return;
    }
    const struct {
        const char *name;
        const char *file; // where xmodem-recv writes
        bool interrupt;   // SIGTERM once the transfer is under way
        std::string message;
    } cases[] = {
        {"file cannot be written", "/dev/full", false,
         "Cannot write received data. Error: No space left on device\nXModem transfer failed\n"},
        {"stopped with SIGTERM", nullptr, true, "XModem transfer interrupted by signal 15\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path() + "/image", pattern(4 * 1024 * 1024, 9));
        const std::string received = c.file != nullptr ? c.file : dir.path() + "/received";
        PtyPair line = PtyPair::open(), ours = PtyPair::open();
        Child sender({sx, "-k", "-q", "image"}, line.slave.get(), line.slave.get(), dir.path(),
                     dir.path() + "/sx.log");
        line.slave.reset();
        Cable cable(line.master.get(), ours.master.get());
        Child tool(executable_command("xmodem-recv", {ours.slave_path, received}), -1, -1, {},
                   dir.path() + "/recv.log");
        if (c.interrupt) {
            ASSERT_TRUE(grows_to(received, 8192, 20000)) << "the transfer did not get under way";
            ::kill(tool.pid(), SIGTERM);
        }
        EXPECT_EQ(tool.wait(20000), 1);
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_EQ(read_file(dir.path() + "/recv.log"), c.message);
        int status = 0;
        const long long ms = ends_within(sender, ended, 5000, status);
        EXPECT_GE(ms, 0) << "sx still waits for an answer: " << read_file(dir.path() + "/sx.log");
        EXPECT_NE(status, 0) << "sx reports the cancelled transfer as a failure";
        std::printf("%s: sx ended %lld ms after xmodem-recv\n", c.name, ms);
    }
}

// A sender stopped by SIGTERM in the middle of the transfer cancels with CAN bytes (sx and
// xmodem-send alike): xmodem-recv ends at once, says so and fails, instead of taking them for an
// unknown header and waiting out ten failures of its 10 s read limit.
//
// sx, once it has written its CAN bytes, waits for its output to drain and then discards both
// queues of its standard input. On a serial line the CAN bytes have left by then; on a single
// pseudo-terminal they wait for our side to read them and are lost whenever sx is quicker. So sx
// writes to a terminal of its own, as rx does in the tests above.
TEST(Lrzsz, CancellingSenderStopsXmodemRecvAtOnce)
{
    const std::string sx = lrzsz("sx");
    if (sx.empty()) {
        return;
    }
    for (const bool lrzsz_sender : {true, false}) {
        const char *name = lrzsz_sender ? "sx" : "xmodem-send";
        SCOPED_TRACE(name);
        TempDir dir;
        write_file(dir.path() + "/image", pattern(4 * 1024 * 1024, 11));
        PtyPair to_sender = PtyPair::open(), from_sender = PtyPair::open(), ours = PtyPair::open();
        std::unique_ptr<Child> sender;
        std::unique_ptr<PacedRelay> paced;
        std::unique_ptr<Cable> cable;
        if (lrzsz_sender) {
            sender = std::make_unique<Child>(std::vector<std::string>{sx, "-k", "-q", "image"},
                                             to_sender.slave.get(), from_sender.slave.get(), dir.path(),
                                             dir.path() + "/send.log");
            to_sender.slave.reset();
            paced = std::make_unique<PacedRelay>(ours.master.get(), to_sender.master.get(),
                                                 from_sender.master.get(), sender->pid());
        } else {
            sender =
                std::make_unique<Child>(executable_command("xmodem-send", {to_sender.slave_path, "image"}),
                                        -1, -1, dir.path(), dir.path() + "/send.log");
            ASSERT_TRUE(has_open(sender->pid(), to_sender.slave_path, 10000));
            cable = std::make_unique<Cable>(to_sender.master.get(), ours.master.get());
        }
        Child tool(executable_command("xmodem-recv", {ours.slave_path, dir.path() + "/received"}), -1, -1, {},
                   dir.path() + "/recv.log");
        ASSERT_TRUE(grows_to(dir.path() + "/received", 8192, 20000)) << "the transfer did not get under way";
        ::kill(sender->pid(), SIGTERM);
        EXPECT_NE(sender->wait(10000), 0);
        const auto ended = std::chrono::steady_clock::now();
        int status = 0;
        const long long ms = ends_within(tool, ended, 5000, status);
        EXPECT_GE(ms, 0) << "xmodem-recv still waits for the sender";
        EXPECT_EQ(status, 1);
        EXPECT_EQ(read_file(dir.path() + "/recv.log"),
                  "XModem sender cancelled the transmission\nXModem transfer failed\n");
        std::printf("%s: xmodem-recv ended %lld ms after the sender\n", name, ms);
    }
}

} // namespace
} // namespace mf
