// Pseudo-terminals for the tests: the master side plays the far end, the slave side is the "device".
#pragma once

#include "fd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace mf::testing {

// Puts the terminal `fd` in raw 8-bit mode (cfmakeraw); a terminal it cannot read is left alone.
void make_raw(int fd);

struct PtyPair {
    Fd master;
    Fd slave; // open unless opened with open_slave = false
    std::string slave_path;

    // Opens a pair. With `raw`, both sides are put in raw 8-bit mode (a fresh pty starts cooked).
    static PtyPair open(bool raw = true, bool open_slave = true);
};

// Writes all of `data` to `fd`; a test cannot go on when that fails.
void write_or_throw(int fd, const void *data, std::size_t size);
void write_or_throw(int fd, std::string_view text);

} // namespace mf::testing
