// The package's inputs: the checksum, the list of targets and the image, beside each other in one
// folder.
#pragma once

#include "fd.h"

#include <cstddef>
#include <string>

namespace mf {

constexpr int CHECKSUM_LENGTH = 32;
constexpr std::size_t PATH_BUFFER_SIZE = 4096;

// Each throws Fatal with its message on failure.
std::string read_checksum(const char *mountpoint);
std::string read_targets(const char *mountpoint);
Fd open_firmware_file(const char *mountpoint);

} // namespace mf
