// Test side of an XMODEM exchange: the far end of a pseudo-terminal, frames built by hand, files
// in memory, and child processes (the tools, lrzsz) attached to a tty.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fd.h"
#include "file.h"
#include "support/pty.h"
#include "support/child.h"

namespace mf::testing {

constexpr char SOH = 1, STX = 2, EOT = 4, ACK = 6, NAK = 21, CAN = 24, PAD = 26;

// CRC-16/XMODEM bit by bit, exactly as defined: the reference the module's table-driven one must match.
inline std::uint16_t reference_crc(const std::string& data)
{
    std::uint16_t crc = 0;
    for (unsigned char byte : data) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// One block as it goes on the wire. `data` must already have the block's full length.
inline std::string frame(char header, std::uint8_t number, const std::string& data)
{
    std::string bytes{header, static_cast<char>(number), static_cast<char>(255 - number)};
    bytes += data;
    const std::uint16_t crc = reference_crc(data);
    bytes += static_cast<char>(crc >> 8);
    bytes += static_cast<char>(crc & 0xff);
    return bytes;
}

// `length` bytes that differ from block to block and from offset to offset.
inline std::string pattern(std::size_t length, unsigned seed = 1)
{
    std::string data(length, '\0');
    std::uint32_t x = seed * 2654435761u + 12345;
    for (auto& c : data) {
        x = x * 1103515245u + 12345;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

// The end of a line that the test plays: reads with time limits, writes whole buffers.
class Line {
public:
    explicit Line(int fd) : fd_(fd) {}

    // Reads until `length` bytes arrived or `timeout` ms passed without any; returns what arrived.
    std::string read(std::size_t length, int timeout = 2000)
    {
        std::string out;
        char buffer[4096];
        while (out.size() < length && readable(timeout)) {
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, length - out.size()));
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Reads one frame (header byte and the bytes its header announces) or a single other byte.
    std::string read_frame(int timeout = 2000)
    {
        std::string out = read(1, timeout);
        if (out == std::string(1, SOH)) {
            out += read(132, timeout);
        } else if (out == std::string(1, STX)) {
            out += read(1028, timeout);
        }
        return out;
    }

    // Whatever arrives before `quiet` ms pass without input.
    std::string drain(int quiet = 200)
    {
        std::string out;
        char buffer[4096];
        while (readable(quiet)) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    void write(const std::string& bytes) { write_or_throw(fd_, bytes); }

    bool readable(int timeout)
    {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, timeout) > 0;
    }

private:
    int fd_;
};

// Writes `bytes` into the far end and waits until the device side can read them, so they are
// queued there before the code under test starts.
inline void queue_input(PtyPair& pty, const std::string& bytes)
{
    write_or_throw(pty.master.get(), bytes);
    if (!Line(pty.slave.get()).readable(2000)) {
        throw std::runtime_error("queued input did not arrive");
    }
}

// A file in memory with `content`, positioned at 0.
inline Fd memory_file(const std::string& content = {})
{
    Fd fd(::memfd_create("xmodem-test", MFD_CLOEXEC));
    if (!fd || !mf::write_all(fd.get(), content)) {
        throw std::runtime_error("cannot create a memory file");
    }
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

inline std::string file_content(int fd)
{
    std::string out;
    char buffer[65536];
    off_t offset = 0;
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The full path of `program` found in PATH, or "" when it is not installed.
inline std::string find_program(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Bytes that arrived on the tty `fd` and wait to be read (by whoever opens it next), -1 when the
// count is not available.
inline int waiting_bytes(int fd)
{
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// True when process `pid` holds `path` open and sleeps: a tool that opened its tty and now waits
// for input there.
inline bool waits_on(pid_t pid, const std::string& path)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S') {
        return false;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            return true;
        }
    }
    return false;
}

// Polls `condition` every 5 ms until it holds (true) or `limit_ms` passed (false).
template <class Condition> bool holds_within(int limit_ms, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Joins the far ends of two lines and carries bytes both ways, as a null-modem cable joins two
// serial ports: the programs on the two device sides talk to each other.
class Cable {
public:
    Cable(int one, int other) : one_(one), other_(other)
    {
        if (::pipe(stop_) != 0) {
            throw std::runtime_error("pipe failed");
        }
        thread_ = std::thread([this] { run(); });
    }
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;
    ~Cable()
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
        char buffer[8192];
        for (;;) {
            pollfd entries[3] = {{stop_[0], POLLIN, 0}, {one_, POLLIN, 0}, {other_, POLLIN, 0}};
            if (::poll(entries, 3, -1) < 0) {
                continue;
            }
            if (entries[0].revents != 0) {
                return;
            }
            for (const auto& [from, to, index] : {std::tuple{one_, other_, 1}, std::tuple{other_, one_, 2}}) {
                if (entries[index].revents == 0) {
                    continue;
                }
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n > 0) {
                    write_or_throw(to, buffer, static_cast<std::size_t>(n));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10)); // hung up: no busy loop
                }
            }
        }
    }

    int one_;
    int other_;
    int stop_[2];
    std::thread thread_;
};

} // namespace mf::testing
