// Reading whole files.
#pragma once

#include <string>

namespace mf {

// Returns the whole content of the regular file at `file`. Throws Fatal with a message naming the
// file when it cannot be opened ("Cannot open file ...") or is not a readable regular file
// (a FIFO or a directory is refused without blocking).
std::string read_file_content(const char* file);

} // namespace mf
