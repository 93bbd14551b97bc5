// The text of each XMODEM result and event: the one place the module's words are written, byte for
// byte as the update tool and the XMODEM tools have always printed them.
#include "text.h"
#include "xmodem.h"

#include <cstring>

namespace mf {

std::string xmodem_message(const XmodemResult &result)
{
    switch (result.reason) {
    case XmodemReason::succeeded:
        return "";
    case XmodemReason::receiver_refused_crc:
        return "XModem receiver does not support xmodem-crc\n";
    case XmodemReason::unexpected_start:
        // No line end: the update tool has always printed it this way, its own message following
        // on the same line.
        return "Expected XModem transmission start. Received other data.";
    case XmodemReason::receiver_cancelled:
        return "XModem receiver cancelled the transmission\n";
    case XmodemReason::block_not_acknowledged:
        return "XModem transmission broken\n";
    case XmodemReason::file_read_failed:
        return format_str("Cannot read the file to send. Error: %s\n", std::strerror(result.error));
    case XmodemReason::eot_not_acknowledged:
        return "Transmission done, but XModem receiver did not acknowledge end of transmission.\n";
    case XmodemReason::start_wait_failed:
        return format_str("Something went wrong while reading from file. Error: %s\n",
                          std::strerror(result.error));
    case XmodemReason::sender_silent:
        return "XModem sender did not start transmission\n";
    case XmodemReason::sender_hung_up:
        return "XModem sender hung up\n";
    case XmodemReason::sender_cancelled:
        return "XModem sender cancelled the transmission\n";
    case XmodemReason::sender_ended_early:
        return format_str("XModem sender ended the transmission without packet %d\n", result.expected);
    case XmodemReason::sender_skipped_data:
        return format_str("XModem sender skipped data: expected packet %d, got %d\n", result.expected,
                          result.received);
    case XmodemReason::too_many_failures:
        return format_str("XModem receiver gave up after %d failed blocks in a row\n", result.failures);
    case XmodemReason::file_write_failed:
        return format_str("Cannot write received data. Error: %s\n", std::strerror(result.error));
    }
    return "";
}

std::string xmodem_message(const XmodemEvent &event)
{
    switch (event.kind) {
    case XmodemEventKind::receiver_silent:
        return "XModem receiver did not start transmission\n";
    case XmodemEventKind::eot_sent:
        return "";
    case XmodemEventKind::unexpected_header:
        return format_str("Unexpected message type: 0x%02x\n", static_cast<unsigned>(event.header));
    case XmodemEventKind::unexpected_packet:
        return format_str("Expected packet %d, got %d\n", event.expected, event.received);
    case XmodemEventKind::failed:
        return xmodem_message(event.result);
    }
    return "";
}

} // namespace mf
