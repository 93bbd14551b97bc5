// xmodem-send and xmodem-recv: the XMODEM module over a tty, as the update tool uses it.
#pragma once

namespace mf {

// `xmodem-send DEVICE FILE`: sends FILE to the XMODEM-CRC receiver on the tty DEVICE.
// Returns the exit status: 0 when every block and EOT were acknowledged, 1 otherwise.
int run_xmodem_send(int argc, char **argv);

// `xmodem-recv DEVICE FILE`: receives from the XMODEM sender on the tty DEVICE into FILE
// (created or truncated; a short last block keeps its pad bytes). Returns the exit status:
// 0 when the sender's EOT was acknowledged, 1 otherwise.
int run_xmodem_recv(int argc, char **argv);

} // namespace mf
