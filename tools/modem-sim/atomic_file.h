// Files other programs read while modem-sim runs: written whole or not at all.
#pragma once

#include <string>
#include <string_view>

namespace mf::sim {

// Writes `content` to `path` through a temporary file and a rename, so a reader never sees half of it.
bool write_file_atomically(const std::string &path, std::string_view content);

} // namespace mf::sim
