// modem-sim: a simulated cellular modem on a pseudo-terminal, for trying the updater without hardware.
#pragma once

namespace mf::sim {

// The whole program: parses the command line, runs one session, returns the exit status
// (0 the session ran, 2 usage or setup error, 3 --timeout).
int run(int argc, char **argv);

} // namespace mf::sim
