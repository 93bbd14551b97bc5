/*
 * Gives the tests pipes filled to a known level, redirected standard streams, temporary
 * directories, repeatable data and whole files. Objects that change something outside themselves
 * undo it in their destructors, so a test that leaves early still puts back its output and removes
 * its directory. Failed setup in the pipe, directory and writing helpers throws
 * std::runtime_error, while read_file() answers with an empty string.
 */
#include "harness/files.h"

#include "fd.h"
#include "file.h"
#include "messages.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mf::testing {

Pipe::Pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    read.reset(fds[0]);
    write.reset(fds[1]);
}

std::string Pipe::fill(std::size_t room)
{
    const Fd filler(
        ::open(("/proc/self/fd/" + std::to_string(write.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // The kernel returns the capacity it really set, which is more than 4096 where pages are
    // larger, so the filling is reckoned from that value: 4096 with a room of 100 gives 3996 dots.
    // A failed open also ends as -1 and throws below.
    const int size = filler ? ::fcntl(filler.get(), F_SETPIPE_SZ, 4096) : -1;
    if (size < 0 || room > static_cast<std::size_t>(size)) {
        throw std::runtime_error("cannot fill the pipe");
    }
    // One write into the one page the pipe holds: what is left of the page is the room.
    const std::string text(static_cast<std::size_t>(size) - room, '.');
    if (!mf::write_all(filler.get(), text)) {
        throw std::runtime_error("cannot fill the pipe");
    }
    return text;
}

StandardStreams::StandardStreams(int out, int err)
{
    // Flushed before the switch, so text that stdio already buffered still goes to the old
    // destination.
    std::fflush(stdout);
    std::fflush(stderr);
    if (out >= 0) {
        saved_out_.reset(::dup(STDOUT_FILENO));
        ::dup2(out, STDOUT_FILENO);
    }
    if (err >= 0) {
        saved_err_.reset(::dup(STDERR_FILENO));
        ::dup2(err, STDERR_FILENO);
    }
}

StandardStreams::~StandardStreams()
{
    // Must come before the descriptors are put back, or messages still waiting could reach the
    // restored output.
    finish_output(0);
    if (saved_out_) {
        ::dup2(saved_out_.get(), STDOUT_FILENO);
    }
    if (saved_err_) {
        ::dup2(saved_err_.get(), STDERR_FILENO);
    }
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/mf-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string md5_hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("libcrypto cannot compute MD5");
    }
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

void write_file(const std::string &path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure &) {
        // A read that failed, as /proc/PID/stat of a process that ended meanwhile (ESRCH).
        return "";
    }
}

std::string pattern(std::size_t length, unsigned seed)
{
    std::string data(length, '\0');
    // The arithmetic wraps at 32 bits. Each byte comes from bits 16 to 23, because the low bits of
    // such a generator repeat after short periods. Seed 0 starts at 12345 and gives 0xDC as its
    // first byte.
    std::uint32_t x = seed * 2654435761u + 12345;
    for (auto &c : data) {
        x = x * 1103515245u + 12345;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

std::string make_long_directory(const std::string &base, std::size_t length,
                                const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string path = base;
    mf::Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (path.size() < length) {
        const std::size_t left = length - path.size() - 1; // after the "/"
        // A path of 10 characters to be made 212 long leaves 201. A name of 200 would leave room
        // for just a slash, so 199 is taken and the next round adds "/d" to reach 212 exactly.
        std::size_t name_length = std::min<std::size_t>(200, left);
        if (left - name_length == 1) {
            --name_length; // a single character left would make an empty name
        }
        const std::string name(name_length, 'd');
        if (!dir || ::mkdirat(dir.get(), name.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make a directory below " + base);
        }
        dir.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        path += "/" + name;
    }
    for (const auto &[name, content] : files) {
        // Opened relative to the deepest directory, as the full path may be too long for open().
        const mf::Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd || !mf::write_all(fd.get(), content)) {
            throw std::runtime_error("cannot write " + name + " below " + base);
        }
    }
    return path;
}

std::string cancel_sequence()
{
    std::string wire;
    for (int i = 0; i < 11; ++i) {
        wire += "CANCEL\r\n";
    }
    return wire + std::string(5, '\x18');
}

} // namespace mf::testing
