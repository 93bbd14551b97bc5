#include "event_report.h"
#include "file.h"
#include "signals.h"
#include "tty.h"
#include "xmodem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace mf {

namespace {

using enum _xmodem_msg_type;

enum class LineStatus { ok, timeout, closed };
enum class Packet { valid, end, invalid, timeout, closed, cancelled };

// Buffered reads from the line: takes whatever has arrived in one read, so a block costs
// one or a few system calls instead of one per byte. Every wait is limited to `timeout` ms.
class LineReader {
  public:
    LineReader(int fd, int timeout) : fd_(fd), timeout_(timeout) {}

    LineStatus read_exact(std::uint8_t *out, std::size_t length) { return read_exact(out, length, timeout_); }

    // The same with its own limit (ms) for each wait.
    LineStatus read_exact(std::uint8_t *out, std::size_t length, int timeout)
    {
        while (length > 0) {
            if (position_ == filled_) {
                const LineStatus status = fill(timeout);
                if (status != LineStatus::ok) {
                    return status;
                }
            }
            const std::size_t take = std::min(length, filled_ - position_);
            std::memcpy(out, buffer_ + position_, take);
            position_ += take;
            out += take;
            length -= take;
        }
        return LineStatus::ok;
    }

    // Drops input already taken from the line and input still queued in the tty.
    void discard()
    {
        position_ = filled_ = 0;
        ::tcflush(fd_, TCIFLUSH);
    }

  private:
    LineStatus fill(int timeout)
    {
        if (!has_data_before_timeout(fd_, timeout)) {
            return LineStatus::timeout;
        }
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n > 0) {
                position_ = 0;
                filled_ = static_cast<std::size_t>(n);
                return LineStatus::ok;
            }
            if (n < 0 && errno == EINTR) {
                check_interrupt();
                continue;
            }
            return LineStatus::closed; // end of file or a line error: the sender is gone
        }
    }

    int fd_;
    int timeout_;
    std::uint8_t buffer_[4096];
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
};

Packet to_packet(LineStatus status)
{
    return status == LineStatus::timeout ? Packet::timeout : Packet::closed;
}

void write_byte(int fd, std::uint8_t byte)
{
    const char text[] = {static_cast<char>(byte)};
    write_to_line(fd, std::string_view(text, sizeof text));
}

// Tells the sender to stop: CAN bytes (two in a row are the cancel; more survive a lost one),
// then discards what it still sends.
void cancel_transfer(int fd)
{
    write_to_line(fd, xmodem_cancel_bytes(),
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(XmodemOptions{}.cancel_limit));
    ::tcflush(fd, TCIFLUSH);
}

// Asks for the CRC variant with "C" until the sender starts. Leaves the first byte unread.
XmodemResult wait_for_transmission_start(int serial_fd, const XmodemOptions &options)
{
    for (int requests = 1;; ++requests) {
        write_byte(serial_fd, XMODEM_CRC_REQUEST);
        const int ready = wait_for_input(serial_fd, options.request_interval);
        if (ready < 0) {
            return failure(options, {.reason = XmodemReason::start_wait_failed, .error = errno});
        }
        if (ready > 0) {
            return {};
        }
        if (options.request_limit > 0 && requests >= options.request_limit) {
            return failure(options, {.reason = XmodemReason::sender_silent});
        }
    }
}

// Reads one block, EOT, or the sender's cancel: two CAN bytes in a row where a header belongs
// (the second within `cancel_timeout` ms of the first). A lone CAN is an unknown header, reported
// as unexpected_header.
Packet read_packet(LineReader &line, xmodem_msg *out, const XmodemOptions &options)
{
    const int cancel_timeout = options.cancel_timeout;
    std::uint8_t header = 0;
    if (const LineStatus status = line.read_exact(&header, 1); status != LineStatus::ok) {
        return to_packet(status);
    }
    out->type = static_cast<_xmodem_msg_type>(header);
    if (header == XMODEM_CANCEL) {
        std::uint8_t next = 0;
        const LineStatus status = line.read_exact(&next, 1, cancel_timeout);
        if (status == LineStatus::closed) {
            return Packet::closed;
        }
        if (status == LineStatus::ok && next == XMODEM_CANCEL) {
            out->type = UNKNOWN;
            return Packet::cancelled;
        }
        // Whatever followed goes with the rest of the unread input.
    }
    switch (static_cast<_xmodem_msg_type>(header)) {
    case START_OF_1K_HEADER:
        out->data_length = 1024;
        break;
    case START_OF_HEADER:
        out->data_length = 128;
        break;
    case END_OF_TRANSMISSION:
        return Packet::end;
    default:
        report(options, {.kind = XmodemEventKind::unexpected_header, .header = header});
        out->type = UNKNOWN;
        line.discard();
        return Packet::invalid;
    }

    std::uint8_t rest[1024 + 4];
    const std::size_t length = out->data_length;
    if (const LineStatus status = line.read_exact(rest, length + 4); status != LineStatus::ok) {
        return to_packet(status);
    }
    if (rest[1] != static_cast<std::uint8_t>(255 - rest[0])) {
        return Packet::invalid;
    }
    out->packet_number = rest[0];
    std::memcpy(out->data, rest + 2, length);
    const std::uint16_t received = static_cast<std::uint16_t>((rest[2 + length] << 8) | rest[3 + length]);
    return received == xmodem_calc_crc(out) ? Packet::valid : Packet::invalid;
}

} // namespace

XmodemResult xmodem_receive(int serial_fd, int file_fd, const XmodemOptions &options)
{
    if (XmodemResult started = wait_for_transmission_start(serial_fd, options); !started) {
        return started;
    }
    LineReader line(serial_fd, options.read_timeout);
    xmodem_msg msg{};
    std::uint8_t expect_packet_number = 1;
    bool accepted_any = false;
    // A block of the expected number arrived damaged (or cut short) and was answered with NAK:
    // a sender that goes on without sending it again has skipped its data.
    bool expected_block_refused = false;
    int failures = 0;
    for (;;) {
        msg.type = UNKNOWN; // stays so unless a header byte arrives
        const Packet packet = read_packet(line, &msg, options);
        if (packet == Packet::closed) {
            return failure(options, {.reason = XmodemReason::sender_hung_up});
        }
        if (packet == Packet::cancelled) {
            return failure(options, {.reason = XmodemReason::sender_cancelled});
        }
        if (packet == Packet::end) {
            if (expected_block_refused) {
                const XmodemResult result = failure(
                    options, {.reason = XmodemReason::sender_ended_early, .expected = expect_packet_number});
                cancel_transfer(serial_fd);
                return result;
            }
            write_byte(serial_fd, xmodem_byte(ACKNOWLEDGED));
            return {};
        }
        if ((packet == Packet::invalid || packet == Packet::timeout) &&
            (msg.type == START_OF_HEADER || msg.type == START_OF_1K_HEADER)) {
            expected_block_refused = true;
        }
        if (packet == Packet::valid) {
            if (msg.packet_number == expect_packet_number) {
                // Stored before it is acknowledged: the sender must never be told that a block
                // was kept when it was lost. A failed write ends the transfer unacknowledged.
                if (!write_all(file_fd, msg.data, msg.data_length)) {
                    return failure(options, {.reason = XmodemReason::file_write_failed, .error = errno});
                }
                ++expect_packet_number;
                accepted_any = true;
                expected_block_refused = false;
                failures = 0;
                write_byte(serial_fd, xmodem_byte(ACKNOWLEDGED));
                continue;
            }
            if (accepted_any && msg.packet_number == static_cast<std::uint8_t>(expect_packet_number - 1)) {
                // Our ACK was lost and the sender repeats the block we already have (a damaged
                // copy answered with NAK before was this one).
                failures = 0;
                expected_block_refused = false;
                write_byte(serial_fd, xmodem_byte(ACKNOWLEDGED));
                continue;
            }
            if (accepted_any || msg.packet_number != static_cast<std::uint8_t>(expect_packet_number - 1)) {
                // Neither the block we wait for nor a repeat of the last one: the sender has moved
                // past data we never got (it took some other byte for our ACK). Going on would
                // leave a hole in the file.
                const XmodemResult result = failure(options, {.reason = XmodemReason::sender_skipped_data,
                                                              .expected = expect_packet_number,
                                                              .received = msg.packet_number});
                cancel_transfer(serial_fd);
                return result;
            }
            report(options, {.kind = XmodemEventKind::unexpected_packet,
                             .expected = expect_packet_number,
                             .received = msg.packet_number});
        }
        if (++failures >= options.max_failures) {
            return failure(options, {.reason = XmodemReason::too_many_failures, .failures = failures});
        }
        write_byte(serial_fd, xmodem_byte(NOT_ACKNOWLEDGED));
    }
}

} // namespace mf
