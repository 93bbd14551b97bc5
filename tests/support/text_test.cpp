/*
 * Runs the text helpers over small tables of inputs and expected results: trimming in both its
 * forms, the digit check and the splitting of paths.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace mf {
namespace {

TEST(Text, TrimStrRemovesSurroundingWhitespace)
{
    const struct {
        const char *input;
        const char *expected;
    } cases[] = {
        {"  abc \r\n", "abc"},      {"abc", "abc"}, {"   ", ""}, {"", ""}, {"\t\v\fa b\r", "a b"},
        {"\xe9x\xe9", "\xe9x\xe9"},
    };
    for (const auto &c : cases) {
        std::string text = c.input;
        trim_str(text.data());
        // The pointer form cannot change the string's size, so the result is read up to its
        // terminator; the string form below is compared with its length.
        EXPECT_STREQ(text.c_str(), c.expected) << '"' << c.input << '"';
        std::string owned = c.input;
        trim_str(owned);
        EXPECT_EQ(owned, c.expected);
    }
    trim_str(static_cast<char *>(nullptr));
}

TEST(Text, StrIsNumericDigitsOnly)
{
    EXPECT_EQ(str_is_numeric("0123"), 1);
    // Empty text passes, so a caller that needs a digit must check for that itself.
    EXPECT_EQ(str_is_numeric(""), 1);
    EXPECT_EQ(str_is_numeric("12a"), 0);
    EXPECT_EQ(str_is_numeric(" 1"), 0);
    EXPECT_EQ(str_is_numeric("\xb2"), 0);
}

TEST(Text, PathPartsFollowPosixDirnameAndBasename)
{
    // Trailing slashes do not count: "a//b//" gives "b" in "a", with the doubled separator dropped
    // too.
    const struct {
        const char *path;
        const char *dir;
        const char *base;
    } cases[] = {
        {"/dev/ttyACM0", "/dev", "ttyACM0"},
        {"modem-flasher", ".", "modem-flasher"},
        {"./bin/tool", "./bin", "tool"},
        {"/usr/", "/", "usr"},
        {"/", "/", "/"},
        {"a//b//", "a", "b"},
        {"", ".", "."},
        {"/firmware", "/", "firmware"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(path_dirname(c.path), c.dir) << c.path;
        EXPECT_EQ(path_basename(c.path), c.base) << c.path;
    }
}

} // namespace
} // namespace mf
