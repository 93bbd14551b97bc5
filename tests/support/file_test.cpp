// Whole files read and written, reads that add up pieces, and the look at a path before it is
// opened.
#include "fd.h"
#include "file.h"
#include "harness/files.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mf::testing {
namespace {

TEST(File, ReadFileContentReadsEverythingAndEmptyFilesToo)
{
    TempDir dir;
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7);
    }
    for (const std::string &content : {std::string(), std::string("one line\n"), big}) {
        write_file(dir / "file", content);
        EXPECT_EQ(read_file_content((dir / "file").c_str()), content);
    }
}

TEST(File, ReadFullyAddsUpPiecesUntilTheLengthOrTheEnd)
{
    const std::string big(100000, 'x'); // more than a pipe holds: it arrives in pieces
    const struct {
        std::string content;
        std::size_t length;
        std::string expected;
    } cases[] = {
        {"", 16, ""},
        {"abc", 16, "abc"},    // fewer only at the end
        {"abcdef", 4, "abcd"}, // never more than asked for
        {big, big.size(), big},
    };
    for (const auto &c : cases) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        Fd read_end(ends[0]);
        std::thread writer([&c, fd = ends[1]] {
            const Fd write_end(fd);
            // In small pieces, so that each read gets part of the content.
            for (std::size_t at = 0; at < c.content.size(); at += 4096) {
                write_all(write_end.get(), std::string_view(c.content).substr(at, 4096));
            }
        });
        std::string data(c.length, '\0');
        const ssize_t n = read_fully(read_end.get(), data.data(), data.size());
        read_end.reset(); // a writer still at it gets EPIPE instead of waiting
        writer.join();
        ASSERT_GE(n, 0) << c.content.size();
        data.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(data, c.expected) << c.content.size() << " bytes, " << c.length << " asked for";
    }
    char byte = 0;
    errno = 0;
    EXPECT_EQ(read_fully(-1, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(File, LookBeforeOpenTellsDevicesFromFilesWithoutOpeningThem)
{
    TempDir dir;
    write_file(dir / "file", "text");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0); // opening it would wait for a writer
    const struct {
        std::string path;
        bool device;
    } cases[] = {
        {"/dev/null", true},
        {dir / "file", false},
        {dir.path(), false},
        {dir / "fifo", false},
    };
    for (const auto &c : cases) {
        const auto info = look_before_open(c.path.c_str());
        ASSERT_TRUE(info.has_value()) << c.path;
        EXPECT_EQ(is_device(info->st_mode), c.device) << c.path;
    }
    errno = 0;
    EXPECT_FALSE(look_before_open((dir / "missing").c_str()).has_value());
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace mf::testing
