/*
 * Makes a pseudo-terminal and hands back its open master with the slave's path; the slave itself
 * is not opened here.
 */
#include "pseudo_terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>

namespace mf {

PseudoTerminal open_pseudo_terminal()
{
    PseudoTerminal pty;
    pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[256];
    if (!pty.master || ::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0 ||
        ::ptsname_r(pty.master.get(), name, sizeof name) != 0) {
        // Closing the master may change errno, so the cause is restored afterwards.
        const int error = errno;
        pty.master.reset();
        errno = error;
        return pty;
    }
    pty.slave_path = name;
    return pty;
}

} // namespace mf
