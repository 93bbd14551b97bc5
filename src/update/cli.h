// The command line of modem-flasher and its exit status.
#pragma once

namespace mf {

// The program: parses the command line and runs the update. Returns the exit status.
int run(int argc, char **argv);

} // namespace mf
