// The text of each result and event, byte for byte as the tools print it.
#include "harness/line.h"
#include "xmodem.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace mf {
namespace {

// Each row is checked twice, as a bare result and wrapped in a failed event, so the two overloads
// of xmodem_message cannot drift apart. Fields a row leaves out keep their defaults, and the
// default result, a success, has no text. The system error texts are those of glibc in its default
// locale, such as "Input/output error" for EIO.
TEST(XmodemMessage, EachResultHasItsText)
{
    const struct {
        XmodemResult result;
        const char *text;
    } cases[] = {
        {{}, ""},
        {{XmodemReason::receiver_refused_crc}, "XModem receiver does not support xmodem-crc\n"},
        // Without a line end: the caller's next message follows on the same line.
        {{XmodemReason::unexpected_start}, "Expected XModem transmission start. Received other data."},
        {{XmodemReason::receiver_cancelled}, "XModem receiver cancelled the transmission\n"},
        {{XmodemReason::block_not_acknowledged}, "XModem transmission broken\n"},
        {{.reason = XmodemReason::file_read_failed, .error = EIO},
         "Cannot read the file to send. Error: Input/output error\n"},
        {{XmodemReason::eot_not_acknowledged},
         "Transmission done, but XModem receiver did not acknowledge end of transmission.\n"},
        {{.reason = XmodemReason::start_wait_failed, .error = EBADF},
         "Something went wrong while reading from file. Error: Bad file descriptor\n"},
        {{XmodemReason::sender_silent}, "XModem sender did not start transmission\n"},
        {{XmodemReason::sender_hung_up}, "XModem sender hung up\n"},
        {{XmodemReason::sender_cancelled}, "XModem sender cancelled the transmission\n"},
        {{.reason = XmodemReason::sender_ended_early, .expected = 0},
         "XModem sender ended the transmission without packet 0\n"},
        {{.reason = XmodemReason::sender_skipped_data, .expected = 255, .received = 1},
         "XModem sender skipped data: expected packet 255, got 1\n"},
        {{.reason = XmodemReason::too_many_failures, .failures = 10},
         "XModem receiver gave up after 10 failed blocks in a row\n"},
        {{.reason = XmodemReason::file_write_failed, .error = ENOSPC},
         "Cannot write received data. Error: No space left on device\n"},
    };
    for (const auto &c : cases) {
        // EXPECT lets the loop go on after a mismatch, so the trace is what tells which row a
        // failure belongs to.
        SCOPED_TRACE(::testing::PrintToString(c.result));
        EXPECT_EQ(xmodem_message(c.result), c.text);
        // A failure reported as an event reads the same.
        EXPECT_EQ(xmodem_message(XmodemEvent{.kind = XmodemEventKind::failed, .result = c.result}), c.text);
    }
}

// A header is printed as two lowercase hex digits, packet numbers in decimal. The row with 0 pins
// the zero padding (0x00, not 0x0). The row with 0xfe has its top bit set, so a header widened as
// a signed char would show up as 0xfffffffe. An event that needs no message, such as eot_sent,
// gives an empty string.
TEST(XmodemMessage, EachEventHasItsText)
{
    const struct {
        XmodemEvent event;
        const char *text;
    } cases[] = {
        {{.kind = XmodemEventKind::receiver_silent}, "XModem receiver did not start transmission\n"},
        {{.kind = XmodemEventKind::eot_sent}, ""},
        {{.kind = XmodemEventKind::unexpected_header, .header = 0x18}, "Unexpected message type: 0x18\n"},
        {{.kind = XmodemEventKind::unexpected_header, .header = 0xfe}, "Unexpected message type: 0xfe\n"},
        {{.kind = XmodemEventKind::unexpected_header, .header = 0}, "Unexpected message type: 0x00\n"},
        {{.kind = XmodemEventKind::unexpected_packet, .expected = 1, .received = 0},
         "Expected packet 1, got 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.event));
        EXPECT_EQ(xmodem_message(c.event), c.text);
    }
}

} // namespace
} // namespace mf
