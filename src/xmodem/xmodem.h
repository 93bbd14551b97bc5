// XMODEM-CRC with 1024-byte blocks: block format, checksum, sender and receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mf {

// Header and control byte values.
enum _xmodem_msg_type : std::uint32_t {
    UNKNOWN = 0,
    START_OF_HEADER = 1,    // SOH: block of 128 data bytes
    START_OF_1K_HEADER = 2, // STX: block of 1024 data bytes
    END_OF_TRANSMISSION = 4,
    ACKNOWLEDGED = 6,
    NOT_ACKNOWLEDGED = 21,
};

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
};

// Sends the file behind `file_fd` (from position 0) to the receiver on `serial_fd`: 1024-byte
// blocks while whole ones remain, then 128-byte blocks, the last padded with 26. The caller
// discards earlier tty input first. True when every block and EOT were acknowledged.
bool xmodem_transmit(int serial_fd, int file_fd, const XmodemOptions &options = {});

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
// `file_fd` at its current position. True when the sender's EOT was acknowledged; false when
// the start wait fails or runs past request_limit, the line hangs up, the sender cancels (two CAN
// bytes in a row where a header belongs: ends the transfer at once, unanswered), max_failures
// blocks in a row are bad or missing (each bad one before is answered with NAK), or the file
// write fails.
// A block is written to the file before it is acknowledged; one that cannot be written is not.
// Each wait for input after the start is limited to read_timeout.
bool xmodem_receive(int serial_fd, int file_fd, const XmodemOptions &options = {});

} // namespace mf
