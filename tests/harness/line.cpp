/*
 * Plays the far side of an XMODEM exchange and watches the code under test from outside. Line
 * reads with time limits from poll(), frame() and reference_crc() build blocks by hand, and
 * XmodemLog gathers events under a mutex. Cable runs a thread that copies between two descriptors
 * until its destructor writes to the stop pipe. Line and Cable borrow their descriptors, so the
 * caller must keep them open as long as either is in use.
 */
#include "harness/line.h"

#include "file.h"
#include "text.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>

namespace mf {

void PrintTo(const XmodemResult &result, std::ostream *out)
{
    *out << "{reason " << static_cast<int>(result.reason) << ", error " << result.error << ", expected "
         << result.expected << ", received " << result.received << ", failures " << result.failures << ": \""
         << printable(xmodem_message(result)) << "\"}";
}

void PrintTo(const XmodemEvent &event, std::ostream *out)
{
    *out << "{kind " << static_cast<int>(event.kind) << ", header " << event.header << ", expected "
         << event.expected << ", received " << event.received << ", result ";
    PrintTo(event.result, out);
    *out << "}";
}

} // namespace mf

namespace mf::testing {

XmodemOptions XmodemLog::watching(XmodemOptions options)
{
    options.on_event = [this](const XmodemEvent &event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(event);
    };
    return options;
}

// Gives back a copy taken under the lock. text() and failure() work on such a copy and must not
// hold the mutex when they call this, since one thread cannot lock a std::mutex twice.
std::vector<XmodemEvent> XmodemLog::events() const
{
    const std::lock_guard lock(mutex_);
    return events_;
}

std::string XmodemLog::text() const
{
    std::string text;
    for (const XmodemEvent &event : events()) {
        text += xmodem_message(event);
    }
    return text;
}

XmodemResult XmodemLog::failure() const
{
    const std::vector<XmodemEvent> all = events();
    const auto failed = std::find_if(all.begin(), all.end(), [](const XmodemEvent &event) {
        return event.kind == XmodemEventKind::failed;
    });
    if (failed == all.end()) {
        return {};
    }
    EXPECT_TRUE(failed + 1 == all.end()) << "the failure is the last event, reported once";
    return failed->result;
}

std::uint16_t reference_crc(const std::string &data)
{
    std::uint16_t crc = 0;
    for (unsigned char byte : data) {
        // The byte enters at the top of the register and is shifted out bit by bit. For the single
        // byte 0x01 the register starts at 0x0100, seven shifts bring it to 0x8000, and the eighth
        // drops that bit and leaves 0x1021.
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

std::string frame(char header, std::uint8_t number, const std::string &data)
{
    // Block number 1 goes out as 1 and 254: the pair adds up to 255. The CRC covers the data alone
    // and follows high byte first.
    std::string bytes{header, static_cast<char>(number), static_cast<char>(255 - number)};
    bytes += data;
    const std::uint16_t crc = reference_crc(data);
    bytes += static_cast<char>(crc >> 8);
    bytes += static_cast<char>(crc & 0xff);
    return bytes;
}

// The time limit starts anew for each chunk, so slow but steady input can take far longer than
// `timeout` in all. No more than the missing bytes are requested, which leaves the next frame
// queued.
std::string Line::read(std::size_t length, int timeout)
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

std::string Line::read_frame(int timeout)
{
    std::string out = read(1, timeout);
    // 132 is the block number, its complement, 128 data bytes and 2 of CRC; 1028 is the same
    // around 1024 data bytes. A frame cut short by the time limit is returned as far as it came.
    if (out == std::string(1, SOH)) {
        out += read(132, timeout);
    } else if (out == std::string(1, STX)) {
        out += read(1028, timeout);
    }
    return out;
}

std::string Line::drain(int quiet, int limit)
{
    std::string out;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    while (std::chrono::steady_clock::now() < deadline && readable(quiet)) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool Line::readable(int timeout)
{
    pollfd entry{fd_, POLLIN, 0};
    // poll() also counts a hangup or an error as ready, so true does not promise bytes; read() and
    // drain() therefore stop at a result of 0 or less.
    return ::poll(&entry, 1, timeout) > 0;
}

void queue_input(PtyPair &pty, const std::string &bytes)
{
    write_or_throw(pty.master.get(), bytes);
    if (!Line(pty.slave.get()).readable(2000)) {
        throw std::runtime_error("queued input did not arrive");
    }
}

Fd memory_file(const std::string &content)
{
    Fd fd(::memfd_create("xmodem-test", MFD_CLOEXEC));
    if (!fd || !mf::write_all(fd.get(), content)) {
        throw std::runtime_error("cannot create a memory file");
    }
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

std::string file_content(int fd)
{
    std::string out;
    char buffer[65536];
    off_t offset = 0;
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

int waiting_bytes(int fd)
{
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

bool waits_on(pid_t pid, const std::string &path)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name may itself contain ")", so the last one ends it, and the state letter
    // stands two characters on, as in "42 (a) b) S 1". A process that is gone leaves the line
    // empty and gives false.
    const auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S') {
        return false;
    }
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            return true;
        }
    }
    return false;
}

Cable::Cable(int one, int other) : one_(one), other_(other)
{
    if (::pipe(stop_) != 0) {
        throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] { run(); });
}

Cable::~Cable()
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
    // Joined before the pipe is closed, because run() polls it until it has seen the byte.
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
}

void Cable::run()
{
    char buffer[8192];
    for (;;) {
        // The loop below finds its two lines by their place here, 1 and 2.
        pollfd entries[3] = {{stop_[0], POLLIN, 0}, {one_, POLLIN, 0}, {other_, POLLIN, 0}};
        if (::poll(entries, 3, -1) < 0) {
            continue;
        }
        if (entries[0].revents != 0) {
            return;
        }
        for (const auto &[from, to, index] : {std::tuple{one_, other_, 1}, std::tuple{other_, one_, 2}}) {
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

} // namespace mf::testing
