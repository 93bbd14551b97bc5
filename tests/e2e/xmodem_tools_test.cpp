// xmodem-send and xmodem-recv, run as executables against the module on the other end of a pty.
#include "harness/child.h"
#include "harness/files.h"
#include "harness/line.h"
#include "xmodem.h"

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>

namespace mf {
namespace {

using namespace mf::testing;

// Runs a tool to its end; returns its exit status and standard output.
std::pair<int, std::string> run_tool(const std::vector<std::string> &argv, const TempDir &scratch)
{
    const std::string output = scratch.path("output");
    Child child(argv, -1, -1, {}, output);
    const int status = child.wait(20000);
    return {status, read_file(output)};
}

TEST(XmodemTools, ArgumentsAndOpenFailures)
{
    TempDir scratch;
    const std::string image = scratch.path("image");
    std::ofstream(image) << "data";
    PtyPair pty = PtyPair::open();
    const struct {
        std::vector<std::string> argv;
        int status;
        std::string output;
    } cases[] = {
        {executable_command("xmodem-send"), 1, "Usage: xmodem-send DEVICE FILE\n"},
        {executable_command("xmodem-recv", {pty.slave_path}), 1, "Usage: xmodem-recv DEVICE FILE\n"},
        {executable_command("xmodem-send", {pty.slave_path, image, "extra"}), 1,
         "Usage: xmodem-send DEVICE FILE\n"},
        {executable_command("xmodem-recv", {"-h"}), 0, "Usage: xmodem-recv DEVICE FILE\n"},
        {executable_command("xmodem-send", {"--help"}), 0, "Usage: xmodem-send DEVICE FILE\n"},
        {executable_command("xmodem-send", {"/nonexistent/tty", image}), 1,
         "Cannot open serial device /nonexistent/tty. Error: No such file or directory\n"},
        {executable_command("xmodem-send", {pty.slave_path, "/nonexistent/image"}), 1,
         "Cannot open /nonexistent/image. Error: No such file or directory\n"},
        {executable_command("xmodem-recv", {"/nonexistent/tty", scratch.path("received")}), 1,
         "Cannot open serial device /nonexistent/tty. Error: No such file or directory\n"},
        {executable_command("xmodem-recv", {pty.slave_path, "/nonexistent/received"}), 1,
         "Cannot open /nonexistent/received. Error: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
        const auto [status, output] = run_tool(c.argv, scratch);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(output, c.output);
    }
    struct stat info {};
    EXPECT_NE(::stat(scratch.path("received").c_str(), &info), 0) << "a wrong device leaves FILE alone";
    EXPECT_EQ(Line(pty.master.get()).drain(50), "");
}

// xmodem-send sends only a regular file. Anything else is refused at once, before the tty is
// touched: a FIFO or a socket could block it, opening a device can have effects of its own.
TEST(XmodemTools, SendRefusesWhatIsNoRegularFile)
{
    TempDir scratch;
    ASSERT_EQ(::mkfifo(scratch.path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(scratch.path("directory").c_str(), 0755), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    const Fd socket_fd(sock);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", scratch.path("socket").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    PtyPair pty = PtyPair::open();
    for (const std::string &file : {scratch.path("fifo"), scratch.path("socket"), std::string("/dev/null"),
                                    scratch.path("directory")}) {
        SCOPED_TRACE(file);
        const auto [status, output] =
            run_tool(executable_command("xmodem-send", {pty.slave_path, file}), scratch);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(output, "Cannot open " + file + ". Error: not a regular file\n");
    }
    EXPECT_EQ(Line(pty.master.get()).drain(50), "");
}

TEST(XmodemTools, SendToReceiver)
{
    TempDir scratch;
    const std::string content = pattern(2500);
    std::ofstream(scratch.path("image"), std::ios::binary) << content;
    PtyPair pty = PtyPair::open();
    Child tool(executable_command("xmodem-send", {pty.slave_path, scratch.path("image")}), -1, -1, {},
               scratch.path("output"));
    Fd received = memory_file();
    XmodemOptions options;
    options.request_interval = 100; // the request may come before or after the tool opens the tty
    EXPECT_TRUE(xmodem_receive(pty.master.get(), received.get(), options));
    EXPECT_EQ(tool.wait(20000), 0);
    EXPECT_EQ(read_file(scratch.path("output")), "");
    EXPECT_EQ(file_content(received.get()), content + std::string(60, PAD));
}

TEST(XmodemTools, SendFailsWhenReceiverRefusesCrc)
{
    TempDir scratch;
    std::ofstream(scratch.path("image")) << "data";
    PtyPair pty = PtyPair::open();
    Child tool(executable_command("xmodem-send", {pty.slave_path, scratch.path("image")}), -1, -1, {},
               scratch.path("output"));
    // Answer NAK until the tool gives up, whether it finds one queued when it opens the tty or not.
    auto status = std::async(std::launch::async, [&] { return tool.wait(20000); });
    while (status.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        write_or_throw(pty.master.get(), std::string(1, NAK));
    }
    EXPECT_EQ(status.get(), 1);
    EXPECT_EQ(read_file(scratch.path("output")),
              "XModem receiver does not support xmodem-crc\nXModem transfer failed\n");
}

// xmodem-recv asks again only every 3 s: the sender must act on the request it finds waiting when
// the receiver was started first, and on the first one when it was started first itself.
TEST(XmodemTools, SendToRecvInEitherOrder)
{
    for (const bool receiver_first : {true, false}) {
        SCOPED_TRACE(receiver_first ? "receiver first" : "sender first");
        TempDir scratch;
        const std::string content = pattern(5000);
        std::ofstream(scratch.path("image"), std::ios::binary) << content;
        PtyPair send_end = PtyPair::open(), recv_end = PtyPair::open();
        Cable cable(send_end.master.get(), recv_end.master.get());
        const auto start_receiver = [&] {
            return std::make_unique<Child>(
                executable_command("xmodem-recv", {recv_end.slave_path, scratch.path("received")}), -1, -1,
                std::string(), scratch.path("recv.out"));
        };
        const auto start_sender = [&] {
            return std::make_unique<Child>(
                executable_command("xmodem-send", {send_end.slave_path, scratch.path("image")}), -1, -1,
                std::string(), scratch.path("send.out"));
        };
        std::unique_ptr<Child> receiver, sender;
        std::chrono::steady_clock::time_point both_started;
        if (receiver_first) {
            receiver = start_receiver();
            ASSERT_TRUE(holds_within(5000, [&] { return waiting_bytes(send_end.slave.get()) > 0; }))
                << "the receiver's request did not arrive";
            both_started = std::chrono::steady_clock::now();
            sender = start_sender();
        } else {
            sender = start_sender();
            ASSERT_TRUE(holds_within(5000, [&] { return waits_on(sender->pid(), send_end.slave_path); }))
                << "the sender did not start waiting";
            both_started = std::chrono::steady_clock::now();
            receiver = start_receiver();
        }
        EXPECT_EQ(sender->wait(20000), 0);
        EXPECT_EQ(receiver->wait(20000), 0);
        const auto took = std::chrono::steady_clock::now() - both_started;
        EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the receiver's 3 s between two requests";
        EXPECT_EQ(read_file(scratch.path("send.out")), "");
        EXPECT_EQ(read_file(scratch.path("recv.out")), "");
        const std::string received = read_file(scratch.path("received"));
        EXPECT_EQ(received.size(), 5120u);
        EXPECT_TRUE(received == content + std::string(120, PAD)) << "data differ";
    }
}

// Plays a receiver that has asked for the transfer on the far end `line`: acknowledges every
// block and EOT, each expected within 2 s, and returns the data of the blocks.
std::string acknowledge_blocks(Line &line)
{
    std::string data;
    for (;;) {
        const std::string frame = line.read_frame(2000);
        if (frame == std::string(1, EOT)) {
            line.write(std::string(1, ACK));
            return data;
        }
        if (frame.size() != xmodem_frame_size(128) && frame.size() != xmodem_frame_size(1024)) {
            ADD_FAILURE() << "expected a block or EOT, got " << frame.size() << " bytes";
            return data;
        }
        data += frame.substr(3, frame.size() - 5);
        line.write(std::string(1, ACK));
    }
}

// What the receiver said before the tool opened the tty counts only when its last byte is a start
// request; earlier bytes are stale, and without a request the tool waits for one as usual.
TEST(XmodemTools, SendActsOnAWaitingRequestOnly)
{
    const std::string junk = "+++\r\nRING\r\n";
    const std::string refused = "XModem receiver does not support xmodem-crc\nXModem transfer failed\n";
    const struct {
        const char *name;
        std::string waiting; // queued before the tool opens the tty
        std::string later;   // written once the tool waits; empty: it must not wait
        int status;
        std::string output;
    } cases[] = {
        {"request", "C", "", 0, ""},
        {"request after junk and an older refusal", junk + NAK + "C", "", 0, ""},
        {"refusal after a request", std::string("C") + NAK, "", 1, refused},
        {"junk alone, then other data", junk, "x", 1,
         "Expected XModem transmission start. Received other data.XModem transfer failed\n"},
        {"junk alone, then a refusal", junk, std::string(1, NAK), 1, refused},
        {"junk after a request, then a request", "C" + junk, "C", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const std::string content = pattern(1100);
        std::ofstream(scratch.path("image"), std::ios::binary) << content;
        PtyPair pty = PtyPair::open();
        queue_input(pty, c.waiting);
        Child tool(executable_command("xmodem-send", {pty.slave_path, scratch.path("image")}), -1, -1, {},
                   scratch.path("output"));
        Line line(pty.master.get());
        if (!c.later.empty()) {
            ASSERT_TRUE(holds_within(5000, [&] { return waits_on(tool.pid(), pty.slave_path); }));
            EXPECT_EQ(line.drain(300), "") << "nothing is sent before a request";
            EXPECT_EQ(tool.wait(0), -1) << "the tool waits for a request";
            line.write(c.later);
        }
        if (c.status == 0) {
            const std::string received = acknowledge_blocks(line);
            EXPECT_EQ(received.size(), 1152u);
            EXPECT_TRUE(received == content + std::string(1152 - 1100, PAD)) << "data differ";
        }
        EXPECT_EQ(tool.wait(2000), c.status) << "ends without waiting for a request again";
        EXPECT_EQ(read_file(scratch.path("output")), c.output);
    }
}

TEST(XmodemTools, ReceiveFromSenderAndRestoreTty)
{
    TempDir scratch;
    const std::string content = pattern(1500);
    PtyPair pty = PtyPair::open();
    // The device side in line mode, as a fresh tty is.
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);
    // A stale file is truncated.
    std::ofstream(scratch.path("received")) << std::string(5000, 'x');
    Child tool(executable_command("xmodem-recv", {pty.slave_path, scratch.path("received")}), -1, -1, {},
               scratch.path("output"));
    Fd image = memory_file(content);
    EXPECT_TRUE(xmodem_transmit(pty.master.get(), image.get()));
    EXPECT_EQ(tool.wait(20000), 0);
    EXPECT_EQ(read_file(scratch.path("output")), "");
    EXPECT_EQ(read_file(scratch.path("received")), content + std::string(36, PAD));
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(XmodemTools, ReceiveFailsWhenSenderHangsUp)
{
    TempDir scratch;
    PtyPair pty = PtyPair::open();
    Child tool(executable_command("xmodem-recv", {pty.slave_path, scratch.path("received")}), -1, -1, {},
               scratch.path("output"));
    EXPECT_EQ(Line(pty.master.get()).read(1, 10000), "C");
    pty.master.reset();
    EXPECT_EQ(tool.wait(20000), 1);
    EXPECT_EQ(read_file(scratch.path("output")), "XModem sender hung up\nXModem transfer failed\n");
}

// xmodem-send on a pty with `content` as its file; the test plays the receiver on `peer`. `first`
// is the tool's first frame: the tool drops what came before it opened the tty, so the test asks
// with "C" until one gets through.
struct SendToScriptedReceiver {
    explicit SendToScriptedReceiver(const std::string &content)
        : image(written(scratch.path("image"), content)), pty(PtyPair::open()), peer(pty.master.get()),
          tool(executable_command("xmodem-send", {pty.slave_path, image}), -1, -1, {}, scratch.path("output"))
    {
        for (int request = 0; request < 50 && first.empty(); ++request) {
            peer.write("C");
            first = peer.read_frame(200);
        }
    }

    static std::string written(const std::string &path, const std::string &content)
    {
        write_file(path, content);
        return path;
    }

    TempDir scratch;
    std::string image;
    PtyPair pty;
    Line peer;
    Child tool;
    std::string first;
};

// A small scripted peer plays the far end. What the tools do when it cancels, confirms EOT with
// a NAK first, or skips data.
TEST(XmodemTools, SendAgainstScriptedReceivers)
{
    const std::string ack(1, ACK), nak(1, NAK), eot(1, EOT), can(1, CAN);
    const std::string content = pattern(1500);
    const std::string block1 = frame(STX, 1, content.substr(0, 1024));
    const std::string block2 = frame(SOH, 2, content.substr(1024, 128));
    struct Step {
        std::string expect; // what the tool sends
        std::string answer;
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
        int status;
        std::string output;
    } cases[] = {
        {"two CAN bytes end the transfer at once",
         {{block1, can + can}},
         1,
         "XModem receiver cancelled the transmission\nXModem transfer failed\n"},
        {"EOT confirmed with NAK first",
         {{block1, ack},
          {block2, ack},
          {frame(SOH, 3, content.substr(1152, 128)), ack},
          {frame(SOH, 4, content.substr(1280, 128)), ack},
          {frame(SOH, 5, content.substr(1408, 92) + std::string(36, PAD)), ack},
          {eot, nak},
          {eot, ack}},
         0,
         ""},
        {"noise before the ACK", {{block1, "\x7f\x13" + ack}, {block2, "C"}}, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SendToScriptedReceiver run(content);
        auto &[scratch, image, pty, peer, tool, first] = run;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(i == 0 ? first : peer.read_frame(3000), c.steps[i].expect) << "step " << i + 1;
            peer.write(c.steps[i].answer);
        }
        if (c.status < 0) {
            // Only noise after block 2: it is sent again once its wait is over, not at once.
            EXPECT_EQ(peer.read_frame(3000), block2);
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
            continue;
        }
        EXPECT_EQ(tool.wait(20000), c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(read_file(scratch.path("output")), c.output);
        // Nothing more after the exchange; a failing tool only ends its peer with CAN bytes.
        EXPECT_EQ(peer.drain(100), c.status == 0 ? "" : std::string(8, static_cast<char>(XMODEM_CANCEL)));
    }
}

// A receiver drops its unread input right after each answer: a cancel that reaches it before the
// answer to the frame it is checking would be lost. So xmodem-send, stopped by a signal while a
// frame awaits its answer, holds the CAN bytes back until the answer (or the end of its wait for
// one) and only then sends them.
TEST(XmodemTools, SignalledSendCancelsAfterTheAnswer)
{
    const std::string cancel(8, static_cast<char>(XMODEM_CANCEL));
    const std::string content = pattern(3000, 4);
    const struct {
        const char *name;
        std::string answer; // given 300 ms after the signal; none: the receiver stays silent
    } cases[] = {
        {"ACK", std::string(1, ACK)},
        {"NAK", std::string(1, NAK)},
        {"silence", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SendToScriptedReceiver run(content);
        auto &[scratch, image, pty, peer, tool, first] = run;
        ASSERT_EQ(first, frame(STX, 1, content.substr(0, 1024)));
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(tool.pid(), SIGTERM);
        EXPECT_EQ(peer.drain(300), "") << "nothing while the frame awaits its answer";
        peer.write(c.answer);
        EXPECT_EQ(peer.read(cancel.size(), 3000), cancel);
        EXPECT_EQ(tool.wait(20000), 1);
        EXPECT_EQ(read_file(scratch.path("output")), "XModem transfer interrupted by signal 15\n");
        EXPECT_EQ(peer.drain(100), "") << "exactly eight CAN bytes";
        const auto took = std::chrono::steady_clock::now() - signalled;
        // Silence: the wait for the answer ends at the sender's usual limit for one (1 s).
        EXPECT_LT(took, std::chrono::seconds(3))
            << "the cancel is held back no longer than the wait for an answer";
        if (c.answer.empty()) {
            EXPECT_GE(took, std::chrono::milliseconds(900));
        }
    }
}

TEST(XmodemTools, ReceiveFromScriptedSenders)
{
    const std::string ack(1, ACK), nak(1, NAK), eot(1, EOT), cancel(5, CAN);
    const std::string a = pattern(128, 1), b = pattern(1024, 2);
    std::string damaged = frame(STX, 2, b);
    damaged[700] ^= 0x10;
    struct Step {
        std::string send;
        std::string answer;
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
        int status;
        std::string file;
        std::string output;
    } cases[] = {
        {"the sender skips a block",
         {{frame(SOH, 1, a), ack}, {frame(SOH, 3, a), cancel}},
         1,
         a,
         "XModem sender skipped data: expected packet 2, got 3\nXModem transfer failed\n"},
        {"EOT instead of the block answered with NAK",
         {{frame(SOH, 1, a), ack}, {damaged, nak}, {eot, cancel}},
         1,
         a,
         "XModem sender ended the transmission without packet 2\nXModem transfer failed\n"},
        // The sender cancels: the tool ends at once and, as after any failure of the transfer,
        // sends its eight CAN bytes.
        {"the sender cancels",
         {{frame(SOH, 1, a), ack}, {std::string(2, CAN), std::string(8, CAN)}},
         1,
         a,
         "XModem sender cancelled the transmission\nXModem transfer failed\n"},
        {"the damaged block comes again",
         {{frame(SOH, 1, a), ack}, {damaged, nak}, {frame(STX, 2, b), ack}, {eot, ack}},
         0,
         a + b,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        Child tool(executable_command("xmodem-recv", {pty.slave_path, scratch.path("received")}), -1, -1, {},
                   scratch.path("output"));
        EXPECT_EQ(peer.read(1, 10000), "C");
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            peer.write(c.steps[i].send);
            EXPECT_EQ(peer.read(c.steps[i].answer.size(), 3000), c.steps[i].answer) << "step " << i + 1;
        }
        EXPECT_EQ(tool.wait(20000), c.status);
        EXPECT_EQ(read_file(scratch.path("output")), c.output);
        EXPECT_EQ(read_file(scratch.path("received")), c.file);
    }
}

TEST(XmodemTools, TerminationSignalEndsTheWait)
{
    TempDir scratch;
    PtyPair pty = PtyPair::open();
    Child tool(executable_command("xmodem-recv", {pty.slave_path, scratch.path("received")}), -1, -1, {},
               scratch.path("output"));
    EXPECT_EQ(Line(pty.master.get()).read(1, 10000), "C");
    ::kill(tool.pid(), SIGTERM);
    EXPECT_EQ(tool.wait(20000), 1);
    EXPECT_EQ(read_file(scratch.path("output")), "XModem transfer interrupted by signal 15\n");
}

} // namespace
} // namespace mf
