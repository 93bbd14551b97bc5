// Reading whole files.
#pragma once

#include <cstddef>
#include <string>

namespace mf {

// The package's text files (checksum, targets) are a few bytes; anything larger than this is
// refused before memory is taken for it, so a huge or sparse file fails cleanly instead of
// exhausting the board's memory.
constexpr std::size_t MAX_FILE_CONTENT_SIZE = 1024 * 1024;

// Returns the whole content of the regular file at `file`. Throws Fatal with a message naming the
// file when it cannot be opened ("Cannot open file ...") or is not a readable regular file, or is
// larger than MAX_FILE_CONTENT_SIZE (a FIFO or a directory is refused without blocking). A
// character or block device is refused after a stat(), without being opened.
std::string read_file_content(const char* file);

} // namespace mf
