// modem-sim's check of a received image: MD5 from libcrypto, and the search for the image behind
// XMODEM's pad bytes (26) at the end of the received data.
#include "image_check.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>

namespace mf::sim {
namespace {

std::string md5_of(const std::string &bytes)
{
    return md5_hex(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

std::optional<std::size_t> match(const std::string &data, const std::string &checksum)
{
    return match_image(reinterpret_cast<const std::uint8_t *>(data.data()), data.size(), checksum);
}

TEST(ImageCheck, Md5HexKnownDigests)
{
    // RFC 1321, appendix A.5.
    EXPECT_EQ(md5_of(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_of("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_of("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5_of(std::string(1, '\0')), "93b885adfe0da089cdf634904fd59f71");
}

std::string upper(std::string text)
{
    for (char &c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The image is found behind 0 to 127 pad bytes, however many bytes of 26 it ends in itself; the
// checksum may be in either case and must be whole.
TEST(ImageCheck, MatchImageFindsTheImageBehindThePadBytes)
{
    const std::string pads_200(200, '\x1a');
    const struct {
        const char *name;
        std::string image;
        std::size_t pad_bytes;   // after the image in the received data
        std::string checksum_of; // the data whose MD5 is given
        bool upper_case = false;
        std::optional<std::size_t> expected;
    } cases[] = {
        {"no padding", "firmware", 0, "firmware", false, 8},
        {"short last block", "firmware", 120, "firmware", false, 8},
        {"the most padding", "x", 127, "x", false, 1},
        {"more than the most padding", "x", 128, "x", false, std::nullopt},
        {"image ending in 26", "ab\x1a\x1a", 124, "ab\x1a\x1a", false, 4},
        {"image of 26 only", pads_200, 56, pads_200, false, 200},
        {"empty image", "", 0, "", false, 0},
        {"empty image, one block of padding", "", 127, "", false, 0},
        {"26 inside the image is kept",
         "a\x1a\x1a"
         "b",
         3,
         "a\x1a\x1a"
         "b",
         false, 4},
        {"checksum in capitals", "firmware", 24, "firmware", true, 8},
        {"another image's checksum", "firmware", 24, "firmwarf", false, std::nullopt},
        {"the padding's checksum", "firmware", 24, "firmware" + std::string(25, '\x1a'), false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = c.image + std::string(c.pad_bytes, '\x1a');
        std::string checksum = md5_of(c.checksum_of);
        if (c.upper_case) {
            checksum = upper(checksum);
        }
        EXPECT_EQ(match(data, checksum), c.expected);
    }
}

TEST(ImageCheck, MatchImageOnlyAWholeHexChecksumMatches)
{
    const std::string data = "firmware" + std::string(24, '\x1a');
    const std::string checksum = md5_of("firmware");
    ASSERT_EQ(match(data, checksum), 8u);
    for (const std::string &given :
         {checksum.substr(0, 31), checksum + "0", checksum + "\n", std::string(), " " + checksum.substr(1)}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(match(data, given), std::nullopt);
    }
}

} // namespace
} // namespace mf::sim
