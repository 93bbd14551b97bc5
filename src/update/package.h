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
// The image is read for its MD5 this many bytes at a time.
constexpr std::size_t MD5_READ_SIZE = 64 * 1024;

// Each throws Fatal with its message on failure.
std::string read_checksum(const char *mountpoint);
std::string read_targets(const char *mountpoint);
Fd open_firmware_file(const char *mountpoint);

// Reads the image `firmware_fd` (as open_firmware_file opened it) once to its end and compares its
// MD5 with `checksum` (as read_checksum returns it: 32 hexadecimal digits, either case); the
// descriptor is then back at its start, for the transfer. Throws Fatal when the image cannot be
// read to its end ("Cannot read ...") or its MD5 is not `checksum` ("Checksum mismatch..."), and
// Interrupted when a termination signal arrives meanwhile.
void verify_firmware_checksum(const char *mountpoint, int firmware_fd, const std::string &checksum);

// The MD5 of what `fd` holds from its position to its end, as 32 lower-case hexadecimal digits
// (libcrypto), read once MD5_READ_SIZE bytes at a time; the position is put back where it was.
// Nothing when a read or the seek back failed, with its errno in `error`. Throws Interrupted when
// a termination signal arrives meanwhile, and Fatal when libcrypto offers no MD5.
std::optional<std::string> md5_to_end(int fd, int &error);

// The optional file `version`: the text the new firmware shows in its answer to ATI, one line of
// printable ASCII, trimmed of surrounding whitespace. Nothing when the package has no such file;
// throws Fatal when it cannot be read or is empty, several lines or holds other bytes.
std::optional<std::string> read_version(const char *mountpoint);

} // namespace mf
