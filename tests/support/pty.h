// Pseudo-terminal fixture for tests: the master side plays the peer, the slave side is the "device".
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "fd.h"
#include "file.h"
#include "pseudo_terminal.h"
#include "tty.h"

namespace mf::testing {

struct PtyPair {
    Fd master;
    Fd slave;            // open unless opened with open_slave = false
    std::string slave_path;

    // Opens a pair. With `raw`, both sides are put in raw 8-bit mode (a fresh pty starts cooked).
    static PtyPair open(bool raw = true, bool open_slave = true)
    {
        PtyPair pair;
        PseudoTerminal pty = open_pseudo_terminal();
        if (!pty.master) {
            throw std::runtime_error("cannot open a pseudo-terminal");
        }
        pair.master = std::move(pty.master);
        pair.slave_path = std::move(pty.slave_path);
        // Holding the slave open keeps the master from reporting a hang-up before the device opens it.
        Fd slave(::open(pair.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave) {
            throw std::runtime_error("cannot open " + pair.slave_path);
        }
        if (raw) {
            make_raw(pair.master.get());
            make_raw(slave.get());
        }
        if (open_slave) {
            pair.slave = std::move(slave);
        }
        return pair;
    }

    static void make_raw(int fd)
    {
        termios t{};
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
};

// Writes all of `data` to `fd`; a test cannot go on when that fails.
inline void write_or_throw(int fd, const void* data, size_t size)
{
    if (!mf::write_all(fd, data, size)) {
        throw std::runtime_error("write failed");
    }
}
inline void write_or_throw(int fd, const std::string& text) { write_or_throw(fd, text.data(), text.size()); }

} // namespace mf::testing
