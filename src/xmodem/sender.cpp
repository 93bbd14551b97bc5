#include "clock.h"
#include "event_report.h"
#include "file.h"
#include "sender_steps.h"
#include "signals.h"
#include "tty.h"
#include "xmodem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace mf {

namespace {

using enum _xmodem_msg_type;

constexpr std::size_t BLOCK_1K = 1024;
constexpr std::size_t BLOCK_128 = 128;

// Reads one byte that the line actually delivered; false when it delivered none (hung up).
bool read_byte(int fd, std::uint8_t &byte)
{
    for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            check_interrupt();
            continue;
        }
        return false;
    }
}

std::size_t build_frame(const xmodem_msg *msg, std::uint8_t *frame)
{
    const std::size_t length = msg->data_length;
    frame[0] = static_cast<std::uint8_t>(msg->type);
    frame[1] = msg->packet_number;
    frame[2] = static_cast<std::uint8_t>(255 - msg->packet_number);
    std::memcpy(frame + 3, msg->data, length);
    const std::uint16_t crc = xmodem_calc_crc(msg);
    frame[3 + length] = static_cast<std::uint8_t>(crc >> 8);
    frame[4 + length] = static_cast<std::uint8_t>(crc & 0xff);
    return xmodem_frame_size(length);
}

// Waits until everything written to `fd` has left the line, so that a time limit for the answer
// counts from the moment the receiver can have the whole frame: on a 9600-baud line a 1029-byte
// frame needs 1.07 s on the wire, longer than the whole 1000 ms wait. A descriptor that is no tty
// returns at once.
void wait_until_sent(int fd)
{
    while (::tcdrain(fd) != 0 && errno == EINTR) {
        check_interrupt();
    }
}

enum class Answer { ack, nak, cancelled, none };

// The receiver's answer within `timeout` ms: ACK, NAK, or two CAN bytes in a row (the receiver
// ends the transfer). Any other byte (line noise, a late "C") is skipped within the same time
// limit; so is a lone CAN. `none` when the time ran out or the line delivered no byte (hung up).
Answer wait_for_answer(int fd, int timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    bool after_cancel = false;
    for (;;) {
        std::uint8_t byte = 0;
        if (!has_data_before_timeout(fd, remaining_ms(deadline)) || !read_byte(fd, byte)) {
            return Answer::none;
        }
        if (byte == xmodem_byte(ACKNOWLEDGED)) {
            return Answer::ack;
        }
        if (byte == xmodem_byte(NOT_ACKNOWLEDGED)) {
            return Answer::nak;
        }
        if (byte == XMODEM_CANCEL && after_cancel) {
            return Answer::cancelled;
        }
        after_cancel = byte == XMODEM_CANCEL;
    }
}

XmodemResult failure(const XmodemOptions &options, XmodemReason reason, int error = 0)
{
    return failure(options, {.reason = reason, .error = error});
}

// Sends a built frame until it is acknowledged, at most 1 + `retries` times. Counts the
// repeated sends in `resent`. `while_waiting` runs once, right after the first write, while the
// frame travels and the receiver checks it.
template <class Work>
XmodemResult send_frame(int fd, const std::uint8_t *frame, std::size_t size, int retries,
                        const XmodemOptions &options, unsigned &resent, Work &&while_waiting)
{
    for (bool first = true;; first = false) {
        if (!first) {
            ++resent;
        }
        ::tcflush(fd, TCIFLUSH);
        // A frame that cannot be written whole shows as a missing answer.
        write_to_line(fd, std::string_view(reinterpret_cast<const char *>(frame), size));
        if (first) {
            while_waiting();
        }
        wait_until_sent(fd);
        const Answer answer = wait_for_answer(fd, options.ack_timeout);
        if (answer == Answer::ack) {
            return {};
        }
        if (answer == Answer::cancelled) {
            return failure(options, XmodemReason::receiver_cancelled);
        }
        if (retries-- <= 0) {
            break;
        }
    }
    return failure(options, XmodemReason::block_not_acknowledged);
}

// One block read from the file, with its frame.
struct Block {
    xmodem_msg msg{};
    std::uint8_t frame[xmodem_frame_size(BLOCK_1K)];
    std::size_t size = 0; // frame bytes; 0 at the end of the file
    off_t count = 0;      // file bytes the block carries
    int error = 0;        // errno of a failed read
};

// Reads the block that starts at file position `offset` (where the file stands) and builds its
// frame with block number `number`. False on a read error, with errno in `block.error`.
bool read_block_at(int file_fd, off_t offset, std::uint8_t number, Block &block)
{
    xmodem_msg &msg = block.msg;
    block.size = 0;
    const ssize_t count = read_fully(file_fd, msg.data, BLOCK_1K);
    if (count < 0) {
        block.error = errno;
        return false;
    }
    block.count = count;
    if (count == 0) {
        return true;
    }
    if (static_cast<std::size_t>(count) == BLOCK_1K) {
        msg.type = START_OF_1K_HEADER;
        msg.data_length = BLOCK_1K;
    } else {
        msg.type = START_OF_HEADER;
        msg.data_length = BLOCK_128;
        if (static_cast<std::size_t>(count) > BLOCK_128 - 1) {
            // Only 128 bytes fit; the rest is read again for the next block.
            block.count = BLOCK_128;
            if (::lseek(file_fd, offset + block.count, SEEK_SET) < 0) {
                block.error = errno;
                return false;
            }
        } else {
            std::memset(msg.data + count, XMODEM_PAD, BLOCK_128 - static_cast<std::size_t>(count));
        }
    }
    msg.packet_number = number;
    block.size = build_frame(&msg, block.frame);
    return true;
}

// The next block is read and framed while the current one waits for its answer, so that only the
// flush lies between an ACK and the next frame. A failed read ends the transfer once the block
// before it has been acknowledged, as if it had been read then.
XmodemResult transfer_file(int serial_fd, int file_fd, const XmodemOptions &options, XmodemProgress &progress)
{
    Block blocks[2];
    Block *current = &blocks[0];
    Block *next = &blocks[1];
    off_t total_read_bytes = 0;
    std::uint8_t packet_number = 1;
    bool read_ok = read_block_at(file_fd, 0, packet_number, *current);
    for (;;) {
        if (!read_ok) {
            return failure(options, XmodemReason::file_read_failed, current->error);
        }
        if (current->size == 0) {
            return {};
        }
        const auto read_ahead = [&] {
            read_ok = read_block_at(file_fd, total_read_bytes + current->count,
                                    static_cast<std::uint8_t>(packet_number + 1), *next);
        };
        if (XmodemResult sent = send_frame(serial_fd, current->frame, current->size, options.block_retries,
                                           options, progress.resent, read_ahead);
            !sent) {
            return sent;
        }
        total_read_bytes += current->count;
        ++packet_number;
        progress.sent = total_read_bytes;
        if (options.on_progress) {
            options.on_progress(progress);
        }
        std::swap(current, next);
    }
}

} // namespace

XmodemResult wait_for_receiver_to_start(int serial_fd, const XmodemOptions &options)
{
    std::uint8_t first = 0;
    if (!has_data_before_timeout(serial_fd, options.start_timeout) || !read_byte(serial_fd, first)) {
        // Goes ahead all the same: a modem in update mode may have sent its "C" before the tty
        // was opened (and flushed), and waits for the first block without asking again. If the
        // receiver is not there, the first block's retries end the transfer.
        report(options, {.kind = XmodemEventKind::receiver_silent});
        return {};
    }
    if (first == XMODEM_CRC_REQUEST) {
        return {};
    }
    if (first == xmodem_byte(NOT_ACKNOWLEDGED)) {
        return failure(options, XmodemReason::receiver_refused_crc);
    }
    return failure(options, XmodemReason::unexpected_start);
}

XmodemResult transfer_file(int serial_fd, int file_fd, const XmodemOptions &options)
{
    XmodemProgress progress;
    return transfer_file(serial_fd, file_fd, options, progress);
}

XmodemResult send_msg(int fd, const xmodem_msg *msg, int retries, const XmodemOptions &options)
{
    std::uint8_t frame[xmodem_frame_size(BLOCK_1K)];
    const std::size_t size = build_frame(msg, frame);
    unsigned resent = 0;
    return send_frame(fd, frame, size, retries, options, resent, [] {});
}

XmodemResult end_transmission(int serial_fd, const XmodemOptions &options)
{
    // A receiver may answer the first EOT with NAK to have it confirmed: EOT goes again, as often
    // as a block would. Silence or any other end is not repeated.
    for (int retries = options.block_retries;; --retries) {
        // Stale input goes before EOT, so that a prompt answer to EOT is never discarded.
        ::tcflush(serial_fd, TCIFLUSH);
        static constexpr char eot[] = {static_cast<char>(xmodem_byte(END_OF_TRANSMISSION))};
        // A failed write shows as a missing answer; the receiver has every block all the same.
        write_to_line(serial_fd, std::string_view(eot, sizeof eot));
        if (retries == options.block_retries) {
            report(options, {.kind = XmodemEventKind::eot_sent});
        }
        wait_until_sent(serial_fd);
        const Answer answer = wait_for_answer(serial_fd, options.eot_timeout);
        if (answer == Answer::ack) {
            return {};
        }
        if (answer == Answer::cancelled) {
            return failure(options, XmodemReason::receiver_cancelled);
        }
        if (answer != Answer::nak || retries <= 0) {
            break;
        }
    }
    return failure(options, XmodemReason::eot_not_acknowledged);
}

XmodemResult xmodem_transmit(int serial_fd, int file_fd, const XmodemOptions &options)
{
    XmodemProgress progress;
    struct stat info {};
    if (::fstat(file_fd, &info) == 0 && S_ISREG(info.st_mode)) {
        progress.total = info.st_size;
    }
    const auto report_end = [&](bool succeeded) {
        progress.finished = true;
        progress.succeeded = succeeded;
        if (options.on_progress) {
            options.on_progress(progress);
        }
    };
    if (options.on_progress) {
        options.on_progress(progress);
    }
    try {
        XmodemResult result = wait_for_receiver_to_start(serial_fd, options);
        if (result) {
            progress.started = true;
            if (options.on_progress) {
                options.on_progress(progress);
            }
            result = transfer_file(serial_fd, file_fd, options, progress);
        }
        if (result) {
            result = end_transmission(serial_fd, options);
        }
        report_end(static_cast<bool>(result));
        return result;
    } catch (...) {
        report_end(false);
        throw;
    }
}

std::string xmodem_cancel_bytes(int count)
{
    return std::string(static_cast<std::size_t>(count), static_cast<char>(XMODEM_CANCEL));
}

std::string xmodem_cancel_sequence()
{
    std::string wire;
    for (int i = 0; i < XMODEM_CANCEL_LINE_COUNT; ++i) {
        wire += XMODEM_CANCEL_LINE;
    }
    return wire + xmodem_cancel_bytes();
}

void xmodem_cancel(int serial_fd, const XmodemOptions &options)
{
    // Output the line still holds back (a frame stopped by flow control) would reach the receiver
    // before the cancel: it gets a moment to leave, then is dropped.
    settle_output(serial_fd, SETTLE_LIMIT);
    // However the line behaves, the cancel ends by `deadline`: a write that cannot go by then, or a
    // second termination signal, gives up the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.cancel_limit);
    const auto send = [&](std::string_view text) {
        if (interrupt_repeated() || !write_to_line(serial_fd, text, deadline)) {
            return false;
        }
        sleep_ms(options.cancel_pause, false);
        return true;
    };
    bool going = true;
    for (int i = 0; i < XMODEM_CANCEL_LINE_COUNT && going; ++i) {
        going = send(XMODEM_CANCEL_LINE);
    }
    const std::string can = xmodem_cancel_bytes(1);
    for (int i = 0; i < XMODEM_CANCEL_BYTE_COUNT && going; ++i) {
        going = send(can);
    }
    ::tcflush(serial_fd, TCIFLUSH);
}

} // namespace mf
