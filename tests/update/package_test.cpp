// The update package: checksum, targets and firmware, their messages and their order.
#include "file.h"
#include "flasher.h"
#include "harness/peer.h"
#include "package.h"
#include "text.h"

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace mf::testing {
namespace {

namespace fs = std::filesystem;

const std::string BAD_CHECKSUM = "Invalid checksum. Expected 32 byte MD5 hash\n";

std::string checksum_of(const std::string &content)
{
    TempDir dir;
    write_file(dir / "checksum.txt", content);
    try {
        return read_checksum(dir.path().c_str());
    } catch (const Fatal &failure) {
        return failure.what();
    }
}

TEST(ReadChecksum, TrimsSurroundingWhitespace)
{
    const std::string sum = GOOD_CHECKSUM;
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {sum, sum},
        {sum + "\n", sum},
        {sum + "\r\n", sum},
        {"   " + sum, sum},
        {"\t " + sum + " \r\n\r\n\v\f", sum},
        // Hexadecimal digits in either case go to the modem as they are.
        {"0123456789ABCDEF0123456789abcdef\n", "0123456789ABCDEF0123456789abcdef"},
        {"  aBcDeF0123456789AbCdEf0123456789\r\n", "aBcDeF0123456789AbCdEf0123456789"},
        // The file is text: a NUL ends it.
        {sum + "\n" + std::string(1, '\0') + "garbage", sum},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(checksum_of(c.content), c.expected) << '"' << c.content << '"';
    }
}

// Only hexadecimal digits go into the update command: a line end inside would start a second AT
// command, ";" would chain one, '"' would break quoting.
TEST(ReadChecksum, RejectsAnythingButHexadecimalDigits)
{
    const std::string sum = GOOD_CHECKSUM;
    for (const std::string &content :
         {std::string("ZZZZ-not-hex-at-all-but-32-long!"), std::string("0123456789ABCDEF 123456789abcdef\n"),
          std::string("0123456789abcdef\rAT+CFUN=15\r01234"),
          std::string("0123456789abcdef\nAT+CFUN=15\n01234"),
          std::string("0123456789abcdef0123456789abcd;\n"), std::string("0123456789abcdef0123456789abcd\"\n"),
          sum.substr(0, 31) + "g", sum.substr(0, 31) + "\x80", sum.substr(0, 16) + "\t" + sum.substr(17)}) {
        EXPECT_EQ(checksum_of(content), BAD_CHECKSUM) << '"' << content << '"';
    }
}

TEST(ReadChecksum, RejectsAnyOtherLength)
{
    const std::string sum = GOOD_CHECKSUM;
    for (const std::string &content :
         {sum.substr(1), sum + "0", sum.substr(1) + "\r\n", std::string(), std::string(" \t\r\n"),
          std::string("\n\n"), std::string(1, '\0') + sum}) {
        EXPECT_EQ(checksum_of(content), BAD_CHECKSUM) << '"' << content << '"';
    }
}

TEST(ReadTargets, ReturnsTheFileAsRead)
{
    for (const std::string &content :
         {std::string("LARA-R6\nSARA-R5\n"), std::string("  LARA-R6\r\n\r\n"), std::string()}) {
        TempDir dir;
        write_file(dir / "targets", content);
        EXPECT_EQ(read_targets(dir.path().c_str()), content);
    }
}

TEST(PackageFiles, MissingFilesAreReportedWithTheirOwnMessage)
{
    TempDir dir;
    const char *mountpoint = dir.path().c_str();
    EXPECT_EQ(fatal_message([&] { read_checksum(mountpoint); }),
              "Cannot open file \"" + dir / "checksum.txt" + "\". Error No such file or directory\n");
    EXPECT_EQ(fatal_message([&] { read_targets(mountpoint); }),
              "Cannot open file \"" + dir / "targets" + "\". Error No such file or directory\n");
    EXPECT_EQ(fatal_message([&] { open_firmware_file(mountpoint); }),
              "Cannot open " + dir / "firmware" + ". Error: No such file or directory\n");
}

// A path of 4095 characters fits its buffer and is opened as it is; one more character does not
// fit, and the file is refused rather than read through a path cut short.
TEST(PackageFiles, PathsThatDoNotFitAreRefused)
{
    const struct {
        const char *file;
        std::size_t path_length;
        const char *error;
    } cases[] = {
        {"checksum.txt", 4095, "No such file or directory"}, {"checksum.txt", 4096, "File name too long"},
        {"targets", 4095, "No such file or directory"},      {"targets", 5000, "File name too long"},
        {"firmware", 4095, "No such file or directory"},     {"firmware", 4096, "File name too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file << " " << c.path_length);
        const std::size_t directory_length = c.path_length - std::strlen(c.file) - 1;
        std::string mountpoint = "/nonexistent";
        while (mountpoint.size() < directory_length) {
            mountpoint +=
                "/" + std::string(std::min<std::size_t>(100, directory_length - mountpoint.size() - 1), 'a');
        }
        const std::string path = mountpoint + "/" + c.file;
        ASSERT_EQ(path.size(), c.path_length);
        if (std::string(c.file) == "firmware") {
            EXPECT_EQ(fatal_message([&] { open_firmware_file(mountpoint.c_str()); }),
                      "Cannot open " + path + ". Error: " + c.error + "\n");
        } else {
            EXPECT_EQ(fatal_message([&] {
                          std::string(c.file) == "targets" ? read_targets(mountpoint.c_str())
                                                           : read_checksum(mountpoint.c_str());
                      }),
                      "Cannot open file \"" + path + "\". Error " + c.error + "\n");
        }
    }
}

TEST(OpenFirmwareFile, OpensForReadingAtTheStart)
{
    TempDir dir;
    const std::string image(3000, 'x');
    write_file(dir / "firmware", image);
    const Fd fd = open_firmware_file(dir.path().c_str());
    ASSERT_TRUE(fd);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
    std::string content(4000, '\0');
    content.resize(static_cast<std::size_t>(::read(fd.get(), content.data(), content.size())));
    EXPECT_EQ(content, image);
}

// A directory named firmware opens; the transfer fails later, at its first read.
TEST(OpenFirmwareFile, DirectoryOpens)
{
    TempDir dir;
    fs::create_directories(dir / "firmware");
    const Fd fd = open_firmware_file(dir.path().c_str());
    ASSERT_TRUE(fd);
    char byte;
    EXPECT_EQ(::read(fd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EISDIR);
}

// Frees a call blocked in opening the FIFO at `path` (by opening it too) if it has not returned
// within 2 s, so that a fault shows as a failed timing instead of a hung test run.
class FifoRescue {
  public:
    explicit FifoRescue(std::string path)
        : path_(std::move(path)), thread_([this] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return done_; })) {
                  rescue_.reset(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
              }
          })
    {
    }
    ~FifoRescue()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

  private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    Fd rescue_;
    std::thread thread_;
};

TEST(PackageFiles, FifoFailsAtOnceNamingTheFile)
{
    const struct {
        const char *name;
        std::string (*expected)(const std::string &path);
    } cases[] = {
        {"checksum.txt",
         [](const std::string &p) { return "Cannot read file \"" + p + "\". Error not a regular file\n"; }},
        {"targets",
         [](const std::string &p) { return "Cannot read file \"" + p + "\". Error not a regular file\n"; }},
        {"firmware",
         [](const std::string &p) { return "Cannot open " + p + ". Error: not a regular file\n"; }},
    };
    for (const auto &c : cases) {
        TempDir dir;
        make_package(dir.path());
        const std::string path = dir / c.name;
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        std::string message;
        const auto start = Clock::now();
        {
            FifoRescue rescue(path);
            message = fatal_message([&] { flasher("/nonexistent/ttyX", dir.path().c_str()); });
        }
        EXPECT_LT(ms_since(start), 1500) << c.name;
        EXPECT_EQ(message, c.expected(path)) << c.name;
    }
}

TEST(PackageFiles, OtherKindsOfFilesAreRefused)
{
    TempDir dir;
    make_package(dir.path());
    fs::remove(dir / "checksum.txt");
    fs::create_directories(dir / "checksum.txt");
    EXPECT_EQ(fatal_message([&] { read_checksum(dir.path().c_str()); }),
              "Cannot read file \"" + dir / "checksum.txt" + "\". Error Is a directory\n");

    fs::remove(dir / "firmware");
    fs::create_symlink("/dev/null", dir / "firmware");
    EXPECT_EQ(fatal_message([&] { open_firmware_file(dir.path().c_str()); }),
              "Cannot open " + dir / "firmware" + ". Error: not a regular file\n");

    fs::remove(dir / "firmware");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    const Fd socket_fd(sock);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "firmware").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(fatal_message([&] { open_firmware_file(dir.path().c_str()); }),
              "Cannot open " + dir / "firmware" + ". Error: No such device or address\n");
}

} // namespace
} // namespace mf::testing
