// Pseudo-terminals: a tty made on the spot, its master side played by this process.
#pragma once

#include "fd.h"

#include <string>

namespace mf {

// A new pseudo-terminal: the master side and the path of the slave side, the "device" a program
// opens as its tty. The master is not open (errno set) when none could be made.
struct PseudoTerminal {
    Fd master;
    std::string slave_path;
};
PseudoTerminal open_pseudo_terminal();

} // namespace mf
