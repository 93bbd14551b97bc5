// Test side of an XMODEM exchange: the far end of a line, frames built by hand, files in memory,
// a null-modem cable between two lines, and processes waiting on a tty.
#pragma once

#include "fd.h"
#include "harness/files.h"
#include "harness/paths.h"
#include "harness/pty.h"
#include "xmodem.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace mf {

// How GoogleTest shows a result or an event that differs from the one expected.
void PrintTo(const XmodemResult &result, std::ostream *out);
void PrintTo(const XmodemEvent &event, std::ostream *out);

} // namespace mf

namespace mf::testing {

constexpr char SOH = 1, STX = 2, EOT = 4, ACK = 6, NAK = 21, CAN = 24, PAD = 26;

// CRC-16/XMODEM bit by bit, exactly as defined: the reference the module's table-driven one must match.
std::uint16_t reference_crc(const std::string &data);

// One block as it goes on the wire. `data` must already have the block's full length.
std::string frame(char header, std::uint8_t number, const std::string &data);

// What an XMODEM operation reported to on_event, recorded from whichever thread it runs on. Read
// it once the operation has returned.
class XmodemLog {
  public:
    XmodemLog() = default;
    XmodemLog(const XmodemLog &) = delete;
    XmodemLog &operator=(const XmodemLog &) = delete;

    // `options` with on_event recording here (and nothing else changed). The log must outlive the
    // operation.
    XmodemOptions watching(XmodemOptions options = {});

    std::vector<XmodemEvent> events() const;
    // The events' text, as a program that prints each one as it comes prints it.
    std::string text() const;
    // The result the failed event reported: succeeded when none came. Adds a test failure when
    // more than one came, or an event followed it.
    XmodemResult failure() const;

  private:
    mutable std::mutex mutex_;
    std::vector<XmodemEvent> events_;
};

// The end of a line that the test plays: reads with time limits, writes whole buffers.
class Line {
  public:
    explicit Line(int fd) : fd_(fd) {}

    // Reads until `length` bytes arrived or `timeout` ms passed without any; returns what arrived.
    std::string read(std::size_t length, int timeout = 2000);

    // Reads one frame (header byte and the bytes its header announces) or a single other byte.
    std::string read_frame(int timeout = 2000);

    // Whatever arrives before `quiet` ms pass without input (or `limit` ms in all).
    std::string drain(int quiet = 200, int limit = std::numeric_limits<int>::max());

    void write(const std::string &bytes) { write_or_throw(fd_, bytes); }

    bool readable(int timeout);

  private:
    int fd_;
};

// Writes `bytes` into the far end and waits until the device side can read them, so they are
// queued there before the code under test starts.
void queue_input(PtyPair &pty, const std::string &bytes);

// A file in memory with `content`, positioned at 0.
Fd memory_file(const std::string &content = {});

// The whole content of the file `fd`, read from offset 0.
std::string file_content(int fd);

// Bytes that arrived on the tty `fd` and wait to be read (by whoever opens it next), -1 when the
// count is not available.
int waiting_bytes(int fd);

// True when process `pid` holds `path` open and sleeps: a tool that opened its tty and now waits
// for input there.
bool waits_on(pid_t pid, const std::string &path);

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
    Cable(int one, int other);
    Cable(const Cable &) = delete;
    Cable &operator=(const Cable &) = delete;
    ~Cable();

  private:
    void run();

    int one_;
    int other_;
    int stop_[2];
    std::thread thread_;
};

} // namespace mf::testing
