// The sender's steps, one by one: for the programs that drive a transfer themselves (xmodem-send,
// which may start from a request it has already read) and for the tests of each step. Not part of
// the module's interface, which is xmodem_transmit. Each reports its events and its failure to
// options.on_event, as xmodem_transmit does.
#pragma once

#include "xmodem.h"

namespace mf {

// Waits up to start_timeout ms for the receiver's "C". Fails when another byte came first (NAK,
// the request for the plain checksum, is refused); succeeds, reporting receiver_silent, when none
// came.
XmodemResult wait_for_receiver_to_start(int serial_fd, const XmodemOptions &options = {});
// Sends every block of the file behind `file_fd` (from position 0); succeeds when each was
// acknowledged.
XmodemResult transfer_file(int serial_fd, int file_fd, const XmodemOptions &options = {});
// Sends one block until it is acknowledged, at most 1 + `retries` times.
XmodemResult send_msg(int fd, const xmodem_msg *msg, int retries, const XmodemOptions &options = {});
// Sends EOT (again after a NAK, as often as a block) until it is acknowledged; reports eot_sent
// when the first goes out.
XmodemResult end_transmission(int serial_fd, const XmodemOptions &options = {});

} // namespace mf
