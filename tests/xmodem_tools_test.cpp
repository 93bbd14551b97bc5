// xmodem-send and xmodem-recv, run as executables against the module on the other end of a pty.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "xmodem.h"
#include "xmodem_peer.h"

namespace mf {
namespace {

using namespace mf::testing;

// MF_BUILD_DIR has to be a string literal, since it is joined to the file name at compile time.
const std::string SEND = MF_BUILD_DIR "/xmodem-send";
const std::string RECV = MF_BUILD_DIR "/xmodem-recv";

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tests declare it first, so it outlives the Child, Fd and PtyPair objects declared after it,
// and the directory goes last.
struct Scratch {
    Scratch()
    {
        // mkdtemp() overwrites the six X in place, so the template has to be a writable array, not
        // a pointer to a string literal.
        char name[] = "/tmp/xmodem-tools-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = name;
    }
    ~Scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const char* name) const { return dir + "/" + name; }
    std::string dir;
};

// Runs a tool to its end; returns its exit status and standard output.
std::pair<int, std::string> run_tool(const std::vector<std::string>& argv, const Scratch& scratch)
{
    const std::string output = scratch.path("output");
    // Standard output goes to a file, so no pipe has to be emptied while the tool runs; the file
    // is read only after the tool has ended and its output is complete.
    Child child(argv, -1, -1, {}, output);
    const int status = child.wait(20000);
    return {status, read_file(output)};
}

// Each row has to end before a transfer starts. All rows share one pty, so the single drain at the
// end checks that none of them sent a byte.
TEST(XmodemTools, ArgumentsAndOpenFailures)
{
    Scratch scratch;
    const std::string image = scratch.path("image");
    std::ofstream(image) << "data";
    PtyPair pty = PtyPair::open();
    const struct {
        std::vector<std::string> argv;
        int status;
        std::string output;
    } cases[] = {
        {{SEND}, 1, "Usage: xmodem-send DEVICE FILE\n"},
        {{RECV, pty.slave_path}, 1, "Usage: xmodem-recv DEVICE FILE\n"},
        {{SEND, pty.slave_path, image, "extra"}, 1, "Usage: xmodem-send DEVICE FILE\n"},
        {{RECV, "-h"}, 0, "Usage: xmodem-recv DEVICE FILE\n"},
        {{SEND, "--help"}, 0, "Usage: xmodem-send DEVICE FILE\n"},
        {{SEND, "/nonexistent/tty", image}, 1,
         "Cannot open serial device /nonexistent/tty. Error: No such file or directory\n"},
        {{SEND, pty.slave_path, "/nonexistent/image"}, 1,
         "Cannot open /nonexistent/image. Error: No such file or directory\n"},
        {{RECV, "/nonexistent/tty", scratch.path("received")}, 1,
         "Cannot open serial device /nonexistent/tty. Error: No such file or directory\n"},
        {{RECV, pty.slave_path, "/nonexistent/received"}, 1,
         "Cannot open /nonexistent/received. Error: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        // The first row has no argument to show, so it falls back to the program's path.
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
        const auto [status, output] = run_tool(c.argv, scratch);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(output, c.output);
    }
    // No other row names this path, so its existence would mean that xmodem-recv created FILE
    // before it had opened the device.
    struct stat info {};
    EXPECT_NE(::stat(scratch.path("received").c_str(), &info), 0) << "a wrong device leaves FILE alone";
    EXPECT_EQ(Line(pty.master.get()).drain(50), "");
}

// xmodem-send sends only a regular file. Anything else is refused at once, before the tty is
// touched: a FIFO or a socket could block it, opening a device can have effects of its own.
TEST(XmodemTools, SendRefusesWhatIsNoRegularFile)
{
    Scratch scratch;
    ASSERT_EQ(::mkfifo(scratch.path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(scratch.path("directory").c_str(), 0755), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    const Fd socket_fd(sock);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", scratch.path("socket").c_str());
    // bind() alone creates the socket's entry in the file system; nobody has to listen, since only
    // the file's type matters here.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    PtyPair pty = PtyPair::open();
    for (const std::string& file : {scratch.path("fifo"), scratch.path("socket"), std::string("/dev/null"),
                                    scratch.path("directory")}) {
        SCOPED_TRACE(file);
        const auto [status, output] = run_tool({SEND, pty.slave_path, file}, scratch);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(output, "Cannot open " + file + ". Error: not a regular file\n");
    }
    EXPECT_EQ(Line(pty.master.get()).drain(50), "");
}

TEST(XmodemTools, SendToReceiver)
{
    Scratch scratch;
    const std::string content = pattern(2500);
    std::ofstream(scratch.path("image"), std::ios::binary) << content;
    PtyPair pty = PtyPair::open();
    // The tool sends while this thread receives on the master. Which side is ready first does not
    // matter, because the receiver repeats its request.
    Child tool({SEND, pty.slave_path, scratch.path("image")}, -1, -1, {}, scratch.path("output"));
    Fd received = memory_file();
    xmodem_options options;
    options.request_interval = 100; // the tool discards what came before it opened the tty
    EXPECT_TRUE(xmodem_receive(pty.master.get(), received.get(), options));
    EXPECT_EQ(tool.wait(20000), 0);
    EXPECT_EQ(read_file(scratch.path("output")), "");
    // XMODEM carries no file length, so the padding stays in the result: 2500 bytes fill 19 blocks
    // of 128 and part of a 20th, and 2560 - 2500 = 60.
    EXPECT_EQ(file_content(received.get()), content + std::string(60, PAD));
}

TEST(XmodemTools, SendFailsWhenReceiverRefusesCrc)
{
    Scratch scratch;
    std::ofstream(scratch.path("image")) << "data";
    PtyPair pty = PtyPair::open();
    Child tool({SEND, pty.slave_path, scratch.path("image")}, -1, -1, {}, scratch.path("output"));
    // Answer NAK until the tool gives up: what it finds queued when it opens the tty is discarded.
    auto status = std::async(std::launch::async, [&] { return tool.wait(20000); });
    // wait() blocks, so it runs on its own thread; each 50 ms without an exit sends another NAK,
    // and the loop ends once the status is there.
    while (status.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        write_all(pty.master.get(), std::string(1, NAK));
    }
    EXPECT_EQ(status.get(), 1);
    EXPECT_EQ(read_file(scratch.path("output")),
              "XModem receiver does not support xmodem-crc\nXModem transfer failed\n");
}

TEST(XmodemTools, ReceiveFromSenderAndRestoreTty)
{
    Scratch scratch;
    const std::string content = pattern(1500);
    PtyPair pty = PtyPair::open();
    // The device side in line mode, as a fresh tty is.
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);
    // Each of these would spoil a binary transfer if the tool left it on: ICANON holds bytes back
    // until a line ends, ECHO sends input back to the sender, ICRNL turns 13 into 10, IXON
    // swallows 17 and 19, and ONLCR turns an outgoing 10 into 13 10.
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &before), 0);
    // tcsetattr() reports success even when only some of the changes took effect, so the later
    // comparison uses what the tty really holds.
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);
    // A stale file is truncated.
    std::ofstream(scratch.path("received")) << std::string(5000, 'x');
    Child tool({RECV, pty.slave_path, scratch.path("received")}, -1, -1, {}, scratch.path("output"));
    Fd image = memory_file(content);
    EXPECT_TRUE(xmodem_transmit(pty.master.get(), image.get()));
    EXPECT_EQ(tool.wait(20000), 0);
    EXPECT_EQ(read_file(scratch.path("output")), "");
    // 1500 bytes are padded to 12 blocks of 128, 1536 in all, hence 36. The stale file was longer,
    // so any of its bytes left behind would show here.
    EXPECT_EQ(read_file(scratch.path("received")), content + std::string(36, PAD));
    // The test's own slave descriptor has kept the tty open, so the settings the tool left can
    // still be read after its exit.
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(XmodemTools, ReceiveFailsWhenSenderHangsUp)
{
    Scratch scratch;
    PtyPair pty = PtyPair::open();
    Child tool({RECV, pty.slave_path, scratch.path("received")}, -1, -1, {}, scratch.path("output"));
    // The first "C" shows that the tool has opened the tty and begun to ask for data, so the
    // hang-up meets a running transfer and not the start-up.
    EXPECT_EQ(Line(pty.master.get()).read(1, 10000), "C");
    // Closing the master is what hangs up the line, so it has to come before the wait for the
    // tool's exit.
    pty.master.reset();
    EXPECT_EQ(tool.wait(20000), 1);
    EXPECT_EQ(read_file(scratch.path("output")), "XModem sender hung up\nXModem transfer failed\n");
}

TEST(XmodemTools, TerminationSignalEndsTheWait)
{
    Scratch scratch;
    PtyPair pty = PtyPair::open();
    Child tool({RECV, pty.slave_path, scratch.path("received")}, -1, -1, {}, scratch.path("output"));
    // As above, the "C" marks the point where the tool is in its transfer; a signal sent right
    // after the start could come before that.
    EXPECT_EQ(Line(pty.master.get()).read(1, 10000), "C");
    ::kill(tool.pid(), SIGTERM);
    // A normal exit with status 1 and a message of its own shows that the tool handled SIGTERM
    // (15) instead of being killed by it.
    EXPECT_EQ(tool.wait(20000), 1);
    EXPECT_EQ(read_file(scratch.path("output")), "XModem transfer interrupted by signal 15\n");
}

} // namespace
} // namespace mf
