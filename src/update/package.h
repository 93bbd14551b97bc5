// The package's inputs: the checksum, the list of targets and the image, beside each other in one
// folder.
#pragma once

#include "fd.h"

#include <cstddef>
#include <optional>
#include <string>

namespace mf {

constexpr int CHECKSUM_LENGTH = 32;
constexpr std::size_t PATH_BUFFER_SIZE = 4096;

// Each throws Fatal with its message on failure.
std::string read_checksum(const char *mountpoint);
std::string read_targets(const char *mountpoint);
Fd open_firmware_file(const char *mountpoint);

// The optional file `version`: the text the new firmware shows in its answer to ATI, one line of
// printable ASCII, trimmed of surrounding whitespace. Nothing when the package has no such file;
// throws Fatal when it cannot be read or is empty, several lines or holds other bytes.
std::optional<std::string> read_version(const char *mountpoint);

} // namespace mf
