// XMODEM-CRC with 1024-byte blocks: block format, checksum, sender and receiver.
//
// The module prints nothing. Each transfer returns an XmodemResult (success, or the reason it
// failed, with its errno where one applies) and reports what happens on the way, the failure
// included, to XmodemOptions::on_event as it happens; xmodem_message() turns either into the text
// the programs print. The program that runs a transfer decides what is said and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mf {

// Header and control byte values. Scoped: the names stay out of the project's namespace
// (`_xmodem_msg_type::ACKNOWLEDGED`, or `using enum _xmodem_msg_type;` where they are used).
enum class _xmodem_msg_type : std::uint32_t {
    UNKNOWN = 0,
    START_OF_HEADER = 1,    // SOH: block of 128 data bytes
    START_OF_1K_HEADER = 2, // STX: block of 1024 data bytes
    END_OF_TRANSMISSION = 4,
    ACKNOWLEDGED = 6,
    NOT_ACKNOWLEDGED = 21,
};

// The byte that stands for `type` on the line.
constexpr std::uint8_t xmodem_byte(_xmodem_msg_type type)
{
    return static_cast<std::uint8_t>(type);
}

constexpr std::uint8_t XMODEM_CRC_REQUEST = 'C';
constexpr std::uint8_t XMODEM_CANCEL = 24; // CAN
constexpr std::uint8_t XMODEM_PAD = 26;    // SUB, pads a short last block

// One block in memory.
struct xmodem_msg {
    _xmodem_msg_type type;
    std::uint8_t packet_number;
    std::uint8_t data[1024];
    std::size_t data_length;
};

// Wire size of a block with `data_length` data bytes: header, number, complement, data, CRC.
constexpr std::size_t xmodem_frame_size(std::size_t data_length)
{
    return data_length + 5;
}

// Exported for users of the module; nothing in this project reads it.
extern const char *const _xmodem_errno_str[3];

// CRC-16/XMODEM (poly 0x1021, init 0, MSB first) of msg->data[0 .. data_length-1].
std::uint16_t xmodem_calc_crc(const xmodem_msg *msg);
// The same over any bytes.
std::uint16_t xmodem_calc_crc(const std::uint8_t *data, std::size_t length);

// What the sender reports at the start, after every acknowledged block and at the end.
struct XmodemProgress {
    off_t sent = 0;         // image bytes acknowledged so far
    off_t total = 0;        // image size, 0 when unknown
    unsigned resent = 0;    // frames sent again so far
    bool started = false;   // set from the first block on (the wait for the receiver's "C" is over)
    bool finished = false;  // set on the last report of a transfer
    bool succeeded = false; // with finished: the transfer was acknowledged to its end
};

// Why a transfer ended: it succeeded, or the reason it failed. xmodem_message() has the text of each.
enum class XmodemReason : std::uint8_t {
    succeeded,
    // The sender's.
    receiver_refused_crc,   // NAK where the receiver's "C" belongs: it wants the plain checksum
    unexpected_start,       // another byte where the receiver's "C" belongs
    receiver_cancelled,     // two CAN bytes in a row where an answer belongs
    block_not_acknowledged, // a block sent 1 + block_retries times without ACK (or the line hung up)
    file_read_failed,       // the file could not be read (error)
    eot_not_acknowledged,   // every block was acknowledged, the end of transmission was not
    // The receiver's.
    start_wait_failed,   // the wait for the sender's first byte failed (error)
    sender_silent,       // request_limit "C" requests went unanswered
    sender_hung_up,      // the line delivers no more input
    sender_cancelled,    // two CAN bytes in a row where a header belongs
    sender_ended_early,  // EOT while the block `expected`, refused, was never sent again
    sender_skipped_data, // a block numbered `received` came where `expected` belongs
    too_many_failures,   // `failures` bad or missing blocks in a row
    file_write_failed,   // the file could not take a block (error)
};

// What a transfer, or one of the sender's steps, returns. True when it succeeded.
struct XmodemResult {
    XmodemReason reason = XmodemReason::succeeded;
    int error = 0;    // the errno of file_read_failed, file_write_failed and start_wait_failed
    int expected = 0; // sender_ended_early, sender_skipped_data: the packet number waited for
    int received = 0; // sender_skipped_data: the packet number that came instead
    int failures = 0; // too_many_failures: the bad blocks in a row

    explicit operator bool() const { return reason == XmodemReason::succeeded; }
    bool operator==(const XmodemResult &) const = default;
};

// What a transfer reports while it runs.
enum class XmodemEventKind : std::uint8_t {
    receiver_silent,   // sender: no "C" within start_timeout; the transfer goes ahead all the same
    eot_sent,          // sender: the end of transmission handed to the line for the first time;
                       // every block was acknowledged, so from now on the receiver may hold the file
    unexpected_header, // receiver: `header` came where a header belongs; the block is refused
    unexpected_packet, // receiver: a good block numbered `received` before the first one (`expected`)
    failed,            // either: the transfer ends on `result`, reported where the reason is found
                       // (before the receiver cancels, before the last progress report); the same
                       // result is returned
};

struct XmodemEvent {
    XmodemEventKind kind = XmodemEventKind::failed;
    int header = 0;        // unexpected_header: the byte
    int expected = 0;      // unexpected_packet: the packet number waited for
    int received = 0;      // unexpected_packet: the packet number that came
    XmodemResult result{}; // failed: why

    bool operator==(const XmodemEvent &) const = default;
};

// The text a program prints for `result`, byte for byte as the tools have always printed it: a
// line with its end, except unexpected_start, which has none (the caller's next message follows
// on the same line). "" for success.
std::string xmodem_message(const XmodemResult &result);
// The text for `event`: a failure's is its result's; "" for eot_sent, which says nothing.
std::string xmodem_message(const XmodemEvent &event);

// Time limits (ms) and hooks. The defaults are the protocol's; tests pass shorter ones.
struct XmodemOptions {
    int start_timeout = 10000;   // sender: wait for the receiver's "C"
    int ack_timeout = 1000;      // sender: wait for the answer to a block
    int eot_timeout = 3000;      // sender: wait for the answer to EOT
    int block_retries = 10;      // sender: extra sends of a block (11 in all)
    int cancel_pause = 100;      // sender: pause after each write of the cancel sequence
    int cancel_limit = 3000;     // sender: the whole cancel sequence ends by then, written or not
    int request_interval = 3000; // receiver: pause between two "C" requests
    int request_limit = 0;       // receiver: "C" requests before giving up, 0 = no limit
    int read_timeout = 10000;    // receiver: silence within a block, or before a header
    int max_failures = 10;       // receiver: gives up at this many bad blocks in a row
    int cancel_timeout = 500;    // receiver: wait for a second CAN after a CAN where a header belongs
    std::function<void(const XmodemProgress &)> on_progress; // sender, optional
    // Either end, optional: each event as it happens, on the thread that runs the transfer. A
    // program prints xmodem_message(event) where it is not empty.
    std::function<void(const XmodemEvent &)> on_event;
};

// Sends the file behind `file_fd` (from position 0) to the receiver on `serial_fd`: 1024-byte
// blocks while whole ones remain, then 128-byte blocks, the last padded with 26. The caller
// discards earlier tty input first. Succeeds when every block and EOT were acknowledged.
// Reports receiver_silent, eot_sent and failed; a termination signal throws Interrupted.
XmodemResult xmodem_transmit(int serial_fd, int file_fd, const XmodemOptions &options = {});

// The cancel sequence: XMODEM_CANCEL_LINE_COUNT times the line "CANCEL\r\n", which a modem whose
// update mode still reads commands takes as the end of the update, then XMODEM_CANCEL_BYTE_COUNT
// CAN bytes, two of which in a row end an XMODEM transfer (more survive one lost on the line).
constexpr std::string_view XMODEM_CANCEL_COMMAND = "CANCEL";
constexpr std::string_view XMODEM_CANCEL_LINE = "CANCEL\r\n";
static_assert(XMODEM_CANCEL_LINE.starts_with(XMODEM_CANCEL_COMMAND));
constexpr int XMODEM_CANCEL_LINE_COUNT = 11;
constexpr int XMODEM_CANCEL_BYTE_COUNT = 5;
// `count` CAN bytes in a row.
std::string xmodem_cancel_bytes(int count = XMODEM_CANCEL_BYTE_COUNT);
// The whole cancel sequence, as xmodem_cancel writes it to the line.
std::string xmodem_cancel_sequence();

// Sends the cancel sequence, each line and each CAN byte followed by a pause;
// then discards unread input. Reads no answer. Output the line held back before is given
// SETTLE_LIMIT to leave, then dropped; the sequence is given up where cancel_limit runs out or a
// second termination signal comes.
void xmodem_cancel(int serial_fd, const XmodemOptions &options = {});

// Receives a file from the sender on `serial_fd` and writes the data (pad bytes included) to
// `file_fd` at its current position. Succeeds when the sender's EOT was acknowledged; fails when
// the start wait fails or runs past request_limit, the line hangs up, the sender cancels (two CAN
// bytes in a row where a header belongs: ends the transfer at once, unanswered), the sender skips
// data or ends without a refused block (both cancelled with CAN bytes), max_failures blocks in a
// row are bad or missing (each bad one before is answered with NAK), or the file write fails.
// A block is written to the file before it is acknowledged; one that cannot be written is not.
// Each wait for input after the start is limited to read_timeout. Reports unexpected_header,
// unexpected_packet and failed.
XmodemResult xmodem_receive(int serial_fd, int file_fd, const XmodemOptions &options = {});

} // namespace mf
