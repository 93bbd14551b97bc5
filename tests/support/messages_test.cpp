// The failure every phase reports with: a message formatted once, carried to the top.
#include "messages.h"

#include <gtest/gtest.h>

namespace mf {
namespace {

TEST(Messages, FatalCarriesTheFormattedMessage)
{
    try {
        fatal("Cannot open %s. Error: %s\n", "/x/firmware", "No such file or directory");
        FAIL();
    } catch (const Fatal &failure) {
        EXPECT_STREQ(failure.what(), "Cannot open /x/firmware. Error: No such file or directory\n");
    }
}

} // namespace
} // namespace mf
