// The modem's check of a received image against the MD5 checksum sent with AT+UFWUPD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mf::sim {

// The MD5 digest of `size` bytes as 32 lower-case hex digits (OpenSSL's libcrypto).
std::string md5_hex(const std::uint8_t *data, std::size_t size);

// XMODEM pads the last block with up to 127 bytes of 26, and the image itself may end in 26.
// Returns the length of the image when `data` with a trailing run of k pad bytes removed, for some k
// from 0 to min(127, length of the trailing run), has the MD5 `checksum` (32 hex digits, either case);
// nothing when no such k exists.
std::optional<std::size_t> match_image(const std::uint8_t *data, std::size_t size, std::string_view checksum);

} // namespace mf::sim
