// modem-port-users DEVICE: names every other process that has the tty DEVICE open.
#pragma once

namespace mf {

// Exit status 0 when no other process has the device open, 1 when some do (one line each on
// standard output: "<command> (pid <pid>) has <device> open", the command shown with printable()
// of text.h), 2 when DEVICE is missing or is not a character device (the reason on standard error). The
// device itself is never opened, so the scan cannot disturb a modem or the program using it. The caller and
// its ancestors are not named.
int run_port_users(int argc, char **argv);

} // namespace mf
