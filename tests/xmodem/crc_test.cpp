/*
 * Holds both forms of xmodem_calc_crc, the one taking a message and the one taking a pointer with
 * a length, to known vectors and to the harness's reference_crc. block_crc packs a string into a
 * message for the first form.
 */
#include "harness/line.h"
#include "xmodem.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>

namespace mf {
namespace {

using testing::reference_crc;

// The copy into msg.data has no bounds check, so data must fit there; the longest block used here
// is 1024 bytes.
std::uint16_t block_crc(const std::string &data)
{
    xmodem_msg msg{};
    std::memcpy(msg.data, data.data(), data.size());
    msg.data_length = data.size();
    return xmodem_calc_crc(&msg);
}

TEST(Crc, KnownVectors)
{
    EXPECT_EQ(block_crc("123456789"), 0x31C3);
    EXPECT_EQ(block_crc(std::string(128, '\0')), 0);
    EXPECT_EQ(block_crc(""), 0);
    EXPECT_EQ(block_crc(std::string(1, '\xff')), 0x1EF0);
    // Only data_length bytes count, whatever lies behind them.
    xmodem_msg msg{};
    std::memset(msg.data, 0xaa, sizeof msg.data);
    std::memcpy(msg.data, "123456789", 9);
    msg.data_length = 9;
    EXPECT_EQ(xmodem_calc_crc(&msg), 0x31C3);
}

TEST(Crc, MatchesBitwiseDefinitionAtEveryLength)
{
    // The fixed seed gives the same bytes on each run, so a length that fails once fails again.
    std::mt19937 random(20240611);
    for (std::size_t length = 0; length <= 1024; ++length) {
        std::string data(length, '\0');
        for (auto &c : data) {
            c = static_cast<char>(random());
        }
        ASSERT_EQ(xmodem_calc_crc(reinterpret_cast<const std::uint8_t *>(data.data()), length),
                  reference_crc(data))
            << "length " << length;
        ASSERT_EQ(block_crc(data), reference_crc(data)) << "length " << length;
    }
}

} // namespace
} // namespace mf
