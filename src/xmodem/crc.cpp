/*
 * Computes the 16-bit CRC of XMODEM blocks: polynomial 0x1021, start value 0, high bit first. The
 * tables are built at compile time; the data then goes through them eight bytes at a time, and
 * what is left byte by byte. Sender and receiver both use this result, so a change here alters
 * what goes on the wire.
 */
#include "xmodem.h"

#include <array>

namespace mf {

const char *const _xmodem_errno_str[3] = {
    "XE_INVALID_HEADER_SYMBOL",
    "XE_PACKET_NUMBER_BROKEN",
    "XE_PACKET_BROKEN",
};

namespace {

// Slicing-by-8 tables: tables[k][b] is the register contribution of byte b followed by k zero
// bytes, so eight bytes are folded in per step instead of one.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr CrcTables make_tables()
{
    CrcTables tables{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        // The byte enters at the top: 1 starts as 0x0100, reaches 0x8000 after seven shifts and
        // becomes 0x1021 on the eighth.
        std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        tables[0][byte] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            const std::uint16_t previous = tables[k - 1][byte];
            // Feeds one more zero byte: tables[1][1] is 0x2100 ^ tables[0][0x10], or 0x3331.
            tables[k][byte] = static_cast<std::uint16_t>((previous << 8) ^ tables[0][previous >> 8]);
        }
    }
    return tables;
}

constexpr CrcTables crc_tables = make_tables();

} // namespace

std::uint16_t xmodem_calc_crc(const std::uint8_t *data, std::size_t length)
{
    const auto &t = crc_tables;
    std::uint16_t crc = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const std::uint8_t *d = data + i;
        // The old register overlaps only the first two bytes. d[0] has seven bytes after it, hence
        // t[7].
        crc = static_cast<std::uint16_t>(t[7][d[0] ^ (crc >> 8)] ^ t[6][d[1] ^ (crc & 0xff)] ^ t[5][d[2]] ^
                                         t[4][d[3]] ^ t[3][d[4]] ^ t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]]);
    }
    // At most seven bytes remain; blocks of 128 or 1024 leave none.
    for (; i < length; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ data[i]]);
    }
    return crc;
}

std::uint16_t xmodem_calc_crc(const xmodem_msg *msg)
{
    return xmodem_calc_crc(msg->data, msg->data_length);
}

} // namespace mf
