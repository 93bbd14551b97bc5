// The update package: checksum, targets and firmware, their messages and their order.
#include "file.h"
#include "harness/peer.h"
#include "package.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mf::testing {
namespace {

// What `fd` holds from its position to its end.
std::string file_content_from_here(int fd)
{
    std::string content;
    char chunk[8192];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        content.append(chunk, static_cast<std::size_t>(n));
    }
    return content;
}

using namespace std::string_literals;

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

TEST(Package, ChecksumTrimsSurroundingWhitespace)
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
TEST(Package, ChecksumRejectsAnythingButHexadecimalDigits)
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

TEST(Package, ChecksumRejectsAnyOtherLength)
{
    const std::string sum = GOOD_CHECKSUM;
    for (const std::string &content :
         {sum.substr(1), sum + "0", sum.substr(1) + "\r\n", std::string(), std::string(" \t\r\n"),
          std::string("\n\n"), std::string(1, '\0') + sum}) {
        EXPECT_EQ(checksum_of(content), BAD_CHECKSUM) << '"' << content << '"';
    }
}

TEST(Package, TargetsReturnsTheFileAsRead)
{
    for (const std::string &content :
         {std::string("SIM-4G\nNBX-5\n"), std::string("  SIM-4G\r\n\r\n"), std::string()}) {
        TempDir dir;
        write_file(dir / "targets", content);
        EXPECT_EQ(read_targets(dir.path().c_str()), content);
    }
}

// The version the new firmware shows: one line of printable ASCII, trimmed; no file, no version.
TEST(Package, VersionIsOneTrimmedLineOfPrintableText)
{
    const std::string none = "Invalid version. Expected one line of text, found none\n";
    const std::string several = "Invalid version. Expected one line of text, found several\n";
    const auto byte = [](const char *shown) {
        return "Invalid version. Expected printable ASCII text, found the byte "s + shown + "\n";
    };
    const struct {
        std::string content;
        std::string expected; // the version, or the Fatal's message
    } cases[] = {
        {"2.0", "2.0"},
        {"2.0\n", "2.0"},
        {"  SIM-4G_A02.01 build 7 \r\n\r\n", "SIM-4G_A02.01 build 7"}, // blanks inside stay
        {"\t\v\f 2.0 \t", "2.0"},
        {"", none},
        {" \t\r\n\r\n", none},
        {"2.0\n2.1\n", several},
        {"2.0\r2.1", several},
        {"2.0\r\n\r\n2.1\r\n", several},
        {"2.0\t1", byte("\\x09")},
        {"2.0"s + '\0', byte("\\x00")},
        {"2.0\x1b[2J", byte("\\x1b")},
        {"2.0\x7f", byte("\\x7f")},
        {"2.0-\xc3\xa9", byte("\\xc3")},
    };
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "version", c.content);
        std::string got;
        const std::string message =
            fatal_message([&] { got = read_version(dir.path().c_str()).value_or("(none)"); });
        EXPECT_EQ(message == "(no failure)" ? got : message, c.expected) << '"' << c.content << '"';
    }

    TempDir dir;
    EXPECT_EQ(read_version(dir.path().c_str()), std::nullopt);
    // A version that is there but cannot be read is not taken for none.
    ::symlink("nowhere", (dir / "version").c_str());
    EXPECT_EQ(fatal_message([&] { read_version(dir.path().c_str()); }),
              "Cannot open file \"" + dir / "version" + "\". Error No such file or directory\n");
    ::unlink((dir / "version").c_str());
    ::mkdir((dir / "version").c_str(), 0700);
    EXPECT_EQ(fatal_message([&] { read_version(dir.path().c_str()); }),
              "Cannot read file \"" + dir / "version" + "\". Error Is a directory\n");
}

TEST(Package, MissingFilesAreReportedWithTheirOwnMessage)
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
// fit, and the file is refused rather than read through a path cut short (which could name another
// file: below a directory of 4085 characters, "checksum.txt" cut to 4095 is "checksum.", there).
TEST(Package, PathsThatDoNotFitAreRefused)
{
    const struct {
        const char *file;
        std::size_t path_length;
        bool real;         // the package directory exists, holding checksum., targets and firmware
        const char *error; // nullptr: the file is read (targets) or opened (firmware)
    } cases[] = {
        {"checksum.txt", 4095, false, "No such file or directory"},
        {"checksum.txt", 4096, false, "File name too long"},
        {"targets", 4095, false, "No such file or directory"},
        {"targets", 5000, false, "File name too long"},
        {"firmware", 4095, false, "No such file or directory"},
        {"firmware", 4096, false, "File name too long"},
        {"checksum.txt", 4085 + 13, true, "File name too long"},
        {"targets", 4085 + 8, true, nullptr},
        {"firmware", 4085 + 9, true, nullptr},
        {"checksum.txt", 4300, true, "File name too long"},
        {"targets", 4300, true, "File name too long"},
        {"firmware", 4300, true, "File name too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file << " " << c.path_length << (c.real ? " real" : ""));
        const std::size_t directory_length = c.path_length - std::strlen(c.file) - 1;
        TempDir base;
        std::string mountpoint = "/nonexistent";
        if (c.real) {
            mountpoint = make_long_directory(base.path(), directory_length,
                                             {{"checksum.txt", GOOD_CHECKSUM},
                                              {"checksum.", GOOD_CHECKSUM},
                                              {"targets", GOOD_CHECKSUM},
                                              {"firmware", GOOD_CHECKSUM}});
        }
        while (mountpoint.size() < directory_length) {
            mountpoint +=
                "/" + std::string(std::min<std::size_t>(100, directory_length - mountpoint.size() - 1), 'a');
        }
        const std::string path = mountpoint + "/" + c.file;
        ASSERT_EQ(path.size(), c.path_length);
        if (c.error == nullptr) {
            if (std::string(c.file) == "firmware") {
                EXPECT_TRUE(open_firmware_file(mountpoint.c_str()));
            } else {
                EXPECT_EQ(read_targets(mountpoint.c_str()), GOOD_CHECKSUM);
            }
        } else if (std::string(c.file) == "firmware") {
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

TEST(Package, FirmwareOpensForReadingAtTheStart)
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

// The image's MD5 is read in pieces of MD5_READ_SIZE: around a piece's end as everywhere else it is
// the whole image's, the checksum matches in either case, and the descriptor is back at the start
// for the transfer. An image that differs from its checksum by its last byte is refused, naming both.
TEST(Package, ImageIsCheckedAgainstItsChecksum)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, MD5_READ_SIZE - 1, MD5_READ_SIZE,
                                   MD5_READ_SIZE + 1, 3 * MD5_READ_SIZE + 17}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const std::string image = pattern(size, static_cast<unsigned>(size));
        write_file(dir / "firmware", image);
        const Fd fd = open_firmware_file(dir.path().c_str());
        std::string upper = md5_hex(image);
        std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
        for (const std::string &checksum : {md5_hex(image), upper}) {
            EXPECT_EQ(
                fatal_message([&] { verify_firmware_checksum(dir.path().c_str(), fd.get(), checksum); }),
                "(no failure)");
            EXPECT_EQ(file_content_from_here(fd.get()), image);
            ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        }
        if (size > 0) {
            const std::string other = md5_hex(image.substr(0, size - 1));
            EXPECT_EQ(fatal_message([&] { verify_firmware_checksum(dir.path().c_str(), fd.get(), other); }),
                      "Checksum mismatch. The MD5 of " + dir / "firmware" + " is " + md5_hex(image) +
                          ", checksum.txt says " + other + "\n");
        }
    }
}

// A read that fails in the middle of the image (a failing medium: here pages of this process's
// memory read through /proc/self/mem, up to a page that is not mapped) is reported with its error.
TEST(Package, ImageReadErrorMidwayIsReported)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    void *pages = ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(::munmap(static_cast<char *>(pages) + 2 * page, page), 0);
    const Fd memory(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(memory);
    const auto start = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(pages));
    ASSERT_EQ(::lseek(memory.get(), start, SEEK_SET), start);
    char first[16];
    ASSERT_EQ(::read(memory.get(), first, sizeof first), static_cast<ssize_t>(sizeof first)); // readable
    ASSERT_EQ(::lseek(memory.get(), start, SEEK_SET), start);
    int error = 0;
    EXPECT_EQ(md5_to_end(memory.get(), error), std::nullopt);
    EXPECT_EQ(error, EIO);
    ASSERT_EQ(::lseek(memory.get(), start, SEEK_SET), start);
    EXPECT_EQ(fatal_message([&] { verify_firmware_checksum("/pkg", memory.get(), GOOD_CHECKSUM); }),
              "Cannot read /pkg/firmware. Error: Input/output error\n");
    ::munmap(pages, 2 * page);
}

} // namespace
} // namespace mf::testing
