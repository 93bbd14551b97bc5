/*
 * Opens pseudo-terminal pairs for tests and writes to descriptors, with a failure to open or write
 * thrown as std::runtime_error. A pair gets its master first, then its slave through the path that
 * came with it, and raw mode last, as that is set through both descriptors.
 */
#include "harness/pty.h"

#include "file.h"
#include "pseudo_terminal.h"
#include "tty.h"

#include <fcntl.h>
#include <stdexcept>
#include <termios.h>

namespace mf::testing {

void make_raw(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
}

PtyPair PtyPair::open(bool raw, bool open_slave)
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
    // The slave is opened above in either case, since raw mode is set through it too; without this
    // move the pair carries just its path.
    if (open_slave) {
        pair.slave = std::move(slave);
    }
    return pair;
}

void write_or_throw(int fd, const void *data, std::size_t size)
{
    if (!mf::write_all(fd, data, size)) {
        throw std::runtime_error("write failed");
    }
}

void write_or_throw(int fd, std::string_view text)
{
    write_or_throw(fd, text.data(), text.size());
}

} // namespace mf::testing
