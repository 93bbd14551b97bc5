// Temporary directories and whole-file helpers shared by the tests, and the cancel sequence as
// it appears on the wire.
#pragma once

#include "fd.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mf::testing {

// A directory under /tmp, removed with its content on destruction.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();

    const std::string &path() const { return path_; }
    std::string path(std::string_view name) const { return *this / name; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// Writes `content` as the whole file at `path`; throws when it cannot.
void write_file(const std::string &path, std::string_view content);

// The whole file at `path`, "" when it cannot be read.
std::string read_file(const std::string &path);

// The MD5 of `data` as md5sum prints it: 32 lower-case hexadecimal digits (libcrypto's one-shot
// digest, not the updater's code).
std::string md5_hex(std::string_view data);

// `length` bytes that look random, differ from block to block and from offset to offset, and are
// the same from run to run for the same `seed`.
std::string pattern(std::size_t length, unsigned seed = 1);

// Creates directories below `base` until their path is `length` characters long (names of at most
// 200 characters, made with mkdirat: the kernel takes no path longer than 4095), writes each of
// `files` (name, content) in the deepest and returns its path.
std::string make_long_directory(const std::string &base, std::size_t length,
                                const std::vector<std::pair<std::string, std::string>> &files);

// A pipe whose two ends the test holds.
struct Pipe {
    Fd read;
    Fd write;
    Pipe();

    // Makes the pipe hold one page, the least a pipe holds, and fills it until only `room` bytes
    // more fit: a write of more bytes waits, or gets EAGAIN. It is filled through an open file of
    // its own, so the write end keeps its flags (blocking). Returns what it was filled with.
    std::string fill(std::size_t room = 0);
};

// This process's standard output and error on descriptors of the test's (-1: left as they are)
// while the object lives. Messages still waiting for them at the end are dropped.
class StandardStreams {
  public:
    StandardStreams(int out, int err);
    StandardStreams(const StandardStreams &) = delete;
    StandardStreams &operator=(const StandardStreams &) = delete;
    ~StandardStreams();

  private:
    Fd saved_out_;
    Fd saved_err_;
};

// Eleven "CANCEL\r\n", then five CAN bytes.
std::string cancel_sequence();

} // namespace mf::testing
