// Serial line helpers on pseudo-terminals: the wait primitive, collecting an answer, raw mode.
#include "clock.h"
#include "flasher.h"
#include "harness/peer.h"
#include "text.h"
#include "tty.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

namespace mf::testing {
using namespace std::string_literals;

namespace {

// Reads from `fd` until `count` bytes have arrived or 2 s pass.
std::string read_exactly(int fd, std::size_t count)
{
    std::string data;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (data.size() < count && Clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - data.size()));
            if (n <= 0) {
                break;
            }
            data.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return data;
}

bool quiet(int fd, int ms = 50)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, ms) == 0;
}

double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

TEST(Tty, ReadUntilFindsANeedleSplitAcrossReads)
{
    PtyPair pty = PtyPair::open();
    Peer peer(pty.master.get(), [](Peer &modem) {
        modem.send("\r\nO");
        modem.pause(100);
        modem.send("K\r\n");
    });
    char buffer[1024];
    EXPECT_TRUE(read_until(pty.slave.get(), "OK", buffer, sizeof buffer, 2000));
    EXPECT_STREQ(buffer, "\r\nOK\r\n");
    peer.finish();
    EXPECT_EQ(peer.error(), "");
}

TEST(Tty, ReadUntilKeepsBytesAfterTheNeedleAndLeavesLaterOnesQueued)
{
    PtyPair pty = PtyPair::open();
    Peer peer(pty.master.get(), [](Peer &modem) {
        modem.send("ATI\r\r\nOK\r\nrest");
        modem.pause(100);
        modem.send("queued");
    });
    char buffer[1024];
    EXPECT_TRUE(read_until(pty.slave.get(), "OK", buffer, sizeof buffer, 2000));
    EXPECT_STREQ(buffer, "ATI\r\r\nOK\r\nrest");
    EXPECT_EQ(read_exactly(pty.slave.get(), 6), "queued");
    peer.finish();
}

TEST(Tty, ReadUntilStopsWhenTheBufferIsFull)
{
    PtyPair pty = PtyPair::open();
    Peer peer(pty.master.get(), [](Peer &modem) {
        for (int i = 0; i < 11; ++i) {
            modem.send(std::string(100, 'a'));
            modem.pause(5);
        }
    });
    char storage[1100];
    std::memset(storage, 'Z', sizeof storage);
    EXPECT_FALSE(read_until(pty.slave.get(), "OK", storage, 1024, 2000));
    EXPECT_EQ(std::strlen(storage), 1023u);
    EXPECT_EQ(std::string(storage + 1024, sizeof storage - 1024), std::string(sizeof storage - 1024, 'Z'));
    peer.finish();
    EXPECT_EQ(read_exactly(pty.slave.get(), 77), std::string(77, 'a')); // the rest stays queued
}

TEST(Tty, ReadUntilTimeLimitAppliesToEachWait)
{
    PtyPair pty = PtyPair::open();
    Peer peer(pty.master.get(), [](Peer &modem) {
        for (int i = 0; i < 8; ++i) {
            modem.send(".");
            modem.pause(60);
        }
        modem.send("OK");
    });
    char buffer[1024];
    const auto start = Clock::now();
    EXPECT_TRUE(read_until(pty.slave.get(), "OK", buffer, sizeof buffer, 400));
    EXPECT_GE(ms_since(start), 400);
    EXPECT_STREQ(buffer, "........OK");
    peer.finish();
}

TEST(Tty, ReadUntilSilenceEndsAfterOneTimeout)
{
    const struct {
        std::string sent;
        std::string held;
    } cases[] = {
        {"", ""}, {"ERROR\r\n", "ERROR\r\n"}, {"O\0K\r\n"s, "O"}, // a NUL between the letters is no "OK"
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sent));
        PtyPair pty = PtyPair::open();
        write_or_throw(pty.master.get(), c.sent);
        char buffer[1024];
        const auto start = Clock::now();
        EXPECT_FALSE(read_until(pty.slave.get(), "OK", buffer, sizeof buffer, 200));
        const auto elapsed = ms_since(start);
        EXPECT_GE(elapsed, 190);
        EXPECT_LT(elapsed, 1500);
        EXPECT_EQ(std::string(buffer), c.held);
    }
}

// A NUL from the line (a glitch after a modem reset) is a byte like any other: the search and the
// count of received bytes cover everything after it.
TEST(Tty, ReadUntilNulBytesHideNothing)
{
    const struct {
        std::string sent;
        const char *needle;
    } cases[] = {
        {"\0\r\nSimCell\r\nOK\r\n"s, "OK"},
        {"\r\n\0\0\0ONGOING\r\n"s, "ONGOING\r\n"},
        {"+ULSTFILE: 1\r\n\0OK\r\n"s, "OK\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.needle);
        PtyPair pty = PtyPair::open();
        write_or_throw(pty.master.get(), c.sent);
        char buffer[1024];
        std::size_t received = 0;
        const auto start = Clock::now();
        EXPECT_TRUE(read_until(pty.slave.get(), c.needle, buffer, sizeof buffer, 2000, -1, &received));
        EXPECT_LT(ms_since(start), 1000);
        ASSERT_EQ(received, c.sent.size());
        EXPECT_EQ(std::string(buffer, received), c.sent);
        EXPECT_EQ(buffer[received], '\0');
    }
}

// The whole answer has a time limit of its own: a peer that sends a byte now and then, never the
// needle, ends the collection at that limit, long before the buffer fills.
TEST(Tty, ReadUntilTrickleEndsAtTheAnswerLimit)
{
    const struct {
        const char *name;
        int gap_ms;       // between the peer's bytes
        int bytes;        // then "OK"
        int answer_limit; // ms
        bool found;
        long long min_ms, max_ms;
    } cases[] = {
        {"trickle without the needle", 50, 1000, 600, false, 590, 1400},
        {"slow answer within the limit", 20, 10, 2000, true, 150, 1500},
        {"silence ends at the silence limit first", 0, 0, 5000, false, 290, 1500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty = PtyPair::open();
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            for (int i = 0; i < c.bytes && !stop; ++i) {
                write_or_throw(pty.master.get(), "C");
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
            }
            if (c.bytes > 0 && !stop) {
                write_or_throw(pty.master.get(), "OK");
            }
        });
        char buffer[1024];
        std::size_t received = 0;
        const auto start = Clock::now();
        EXPECT_EQ(read_until(pty.slave.get(), "OK", buffer, sizeof buffer, 300, c.answer_limit, &received),
                  c.found);
        const auto elapsed = ms_since(start);
        stop = true;
        peer.join();
        EXPECT_GE(elapsed, c.min_ms);
        EXPECT_LE(elapsed, c.max_ms);
        EXPECT_LT(received, 1023u);
        EXPECT_EQ(std::strlen(buffer), received);
    }
}

TEST(Tty, ReadUntilBufferOfOneByteReturnsAtOnce)
{
    PtyPair pty = PtyPair::open();
    write_or_throw(pty.master.get(), "OK");
    char buffer[1] = {'x'};
    const auto start = Clock::now();
    EXPECT_FALSE(read_until(pty.slave.get(), "OK", buffer, 1, 2000));
    EXPECT_LT(ms_since(start), 500);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(read_exactly(pty.slave.get(), 2), "OK"); // nothing was read
}

// A line that has gone away reports input at every wait and delivers none: the collection ends.
TEST(Tty, ReadUntilHungUpPeerEndsPromptlyWithoutSpinning)
{
    for (const bool hang_up_while_waiting : {false, true}) {
        PtyPair pty = PtyPair::open();
        std::thread closer;
        if (hang_up_while_waiting) {
            closer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                pty.master.reset();
            });
        } else {
            pty.master.reset();
        }
        char buffer[1024];
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        EXPECT_FALSE(read_until(pty.slave.get(), "OK", buffer, sizeof buffer, 3000));
        EXPECT_LT(ms_since(start), 1500) << hang_up_while_waiting;
        EXPECT_LT(thread_cpu_ms() - cpu_start, 100.0) << hang_up_while_waiting;
        if (closer.joinable()) {
            closer.join();
        }
    }
}

TEST(Tty, HasDataBeforeTimeoutReportsInputHangUpOrTimeout)
{
    PtyPair pty = PtyPair::open();
    EXPECT_FALSE(has_data_before_timeout(pty.slave.get(), 0));
    auto start = Clock::now();
    EXPECT_FALSE(has_data_before_timeout(pty.slave.get(), 150));
    EXPECT_GE(ms_since(start), 140);
    write_or_throw(pty.master.get(), "x");
    EXPECT_TRUE(has_data_before_timeout(pty.slave.get(), 1000));
    pty.master.reset();
    start = Clock::now();
    EXPECT_TRUE(has_data_before_timeout(pty.slave.get(), 3000)); // a hang-up counts as input
    EXPECT_LT(ms_since(start), 1000);
}

void ignore_signal(int) {}

// A signal that is not a termination request neither ends the wait early nor fails it.
TEST(Tty, HasDataBeforeTimeoutOtherSignalsOnlyResumeTheWait)
{
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: poll returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    PtyPair pty = PtyPair::open();
    const pthread_t waiter = ::pthread_self();
    std::thread sender([waiter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ::pthread_kill(waiter, SIGUSR1);
    });
    const auto start = Clock::now();
    EXPECT_FALSE(has_data_before_timeout(pty.slave.get(), 400));
    EXPECT_GE(ms_since(start), 390);
    sender.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// poll fails with EINVAL when asked about more descriptors than the process may open.
TEST(Tty, HasDataBeforeTimeoutFailingWaitEndsTheRun)
{
    PtyPair pty = PtyPair::open();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit none = limit;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // The exception is looked at only once descriptors are allowed again: UBSan's check of a
    // member call needs a pipe of its own and reports a false "invalid vptr" without one.
    std::exception_ptr failure;
    try {
        has_data_before_timeout(pty.slave.get(), 100);
    } catch (...) {
        failure = std::current_exception();
    }
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::string message = fatal_message([&] {
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    EXPECT_EQ(message, "An error occured while reading from tty device. Error: Invalid argument\n");
}

// A fresh tty starts in cooked mode; the updater needs every byte to pass as it is.
TEST(Tty, OpenSerialDeviceMakesTheLineRawAndRestoresItOnRelease)
{
    for (const bool destroy : {false, true}) {
        PtyPair pty = PtyPair::open(/*raw=*/false);
        termios before{};
        ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON); // the default cooked mode
        before.c_cflag |= CRTSCTS;
        ::cfsetospeed(&before, B115200);
        ::cfsetispeed(&before, B115200);
        ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &before), 0);
        ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);

        std::string every_byte;
        for (int value = 0; value < 256; ++value) {
            every_byte += static_cast<char>(value);
        }
        {
            SerialPort port = open_serial_device(pty.slave_path.c_str());
            const int fd = port.fd.get();
            const int flags = ::fcntl(fd, F_GETFL);
            EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
            EXPECT_EQ(flags & O_SYNC, O_SYNC);
            EXPECT_EQ(flags & O_NONBLOCK, O_NONBLOCK); // a held line's writes wait in poll()

            termios during{};
            ASSERT_EQ(::tcgetattr(fd, &during), 0);
            EXPECT_EQ(::cfgetospeed(&during), B115200);
            EXPECT_EQ(::cfgetispeed(&during), B115200);
            EXPECT_EQ(during.c_cflag & CRTSCTS, CRTSCTS);

            write_or_throw(pty.master.get(), every_byte);
            EXPECT_EQ(read_exactly(fd, 256), every_byte);
            EXPECT_TRUE(quiet(pty.master.get())) << "echoed";
            write_or_throw(fd, every_byte.data(), every_byte.size());
            EXPECT_EQ(read_exactly(pty.master.get(), 256), every_byte);
            EXPECT_TRUE(quiet(pty.master.get()));

            if (!destroy) {
                port.close();
                EXPECT_FALSE(port.fd);
            }
        }
        termios after{};
        ASSERT_EQ(::tcgetattr(pty.slave.get(), &after), 0);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
        EXPECT_EQ(::cfgetospeed(&after), B115200);
    }
}

// Something that is not a character device is refused before a byte is written to it.
TEST(Tty, OpenSerialDeviceRefusesWhatIsNotATerminal)
{
    TempDir dir;
    write_file(dir / "plain", "");
    EXPECT_EQ(fatal_message([&] { open_serial_device((dir / "plain").c_str()); }),
              "Cannot open serial device " + dir / "plain" + ". Error: Inappropriate ioctl for device\n");
    EXPECT_EQ(read_file(dir / "plain"), "");
    const Fd plain(::open((dir / "plain").c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_FALSE(set_raw_mode(plain.get()).has_value());
}

} // namespace
} // namespace mf::testing

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

// A character device without line attributes is used as it is, without raw mode.
TEST(Tty, OpenSerialDeviceUsesACharacterDeviceThatIsNoTerminal)
{
    SerialPort port = open_serial_device("/dev/null");
    EXPECT_TRUE(port.fd);
    EXPECT_FALSE(port.saved.has_value());
}

// Whether a character device may be a modem port, by the subsystem its entry in a private stand-in
// for /sys/dev/char names. The device is a node with /dev/null's number (the host's /dev/null when
// not root): with the subsystem of a modem's port, or no entry, it is used as it is (no raw mode: it
// is no tty); with another, it is refused with the reason, and never opened.
TEST(Tty, OpenSerialDeviceRefusesACharacterDeviceThatIsNoModemPort)
{
    struct stat null {};
    ASSERT_EQ(::stat("/dev/null", &null), 0);
    const std::string number = format_str("%u:%u", major(null.st_rdev), minor(null.st_rdev));
    const struct {
        const char *name;
        bool entry;            // dev/char/<number> exists
        const char *subsystem; // its "subsystem" link's target, nullptr: none
        std::string error;     // "": used
    } cases[] = {
        {"tty", true, "../../../../class/tty", ""},
        {"usbmisc (cdc-wdm)", true, "../../../../../../class/usbmisc", ""},
        {"wwan", true, "../../../../../class/wwan", ""},
        {"mem", true, "../../../../class/mem", "not a modem port (a mem device)"},
        {"a bus", true, "../../../../bus/usb", "not a modem port (a usb device)"},
        {"no entry", false, nullptr, ""},
        {"an entry without subsystem", true, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string dev_char = dir / "sys/dev/char";
        fs::create_directories(dev_char);
        fs::create_directories(dir / "sys/devices/virtual/x/dev0");
        if (c.entry) {
            fs::create_directory_symlink("../../devices/virtual/x/dev0", dev_char + "/" + number);
        }
        if (c.subsystem != nullptr) {
            fs::create_symlink(c.subsystem, dir / "sys/devices/virtual/x/dev0/subsystem");
        }
        std::string device = "/dev/null";
        Fd events;
        if (::geteuid() == 0) {
            device = dir / "port";
            ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, null.st_rdev), 0);
            events.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            ASSERT_GE(::inotify_add_watch(events.get(), device.c_str(), IN_OPEN), 0);
        }
        const auto opened = [&] {
            alignas(inotify_event) char buffer[4096];
            return ::read(events.get(), buffer, sizeof buffer) > 0;
        };
        if (c.error.empty()) {
            SerialPort port = open_serial_device(device.c_str(), dev_char.c_str());
            EXPECT_TRUE(port.fd);
            EXPECT_FALSE(port.saved.has_value());
            EXPECT_TRUE(!events || opened());
        } else {
            EXPECT_EQ(fatal_message([&] { open_serial_device(device.c_str(), dev_char.c_str()); }),
                      "Cannot open serial device " + device + ". Error: " + c.error + "\n");
            EXPECT_FALSE(events && opened()) << "the device was opened";
        }
    }
}

} // namespace
} // namespace mf::testing
