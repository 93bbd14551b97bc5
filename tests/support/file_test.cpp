// Whole files read and written.
#include <gtest/gtest.h>

#include "filehelper.h"
#include "harness/files.h"

namespace mf::testing {
namespace {

TEST(ReadFileContent, ReadsEverythingAndEmptyFilesToo)
{
    TempDir dir;
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7);
    }
    for (const std::string& content : {std::string(), std::string("one line\n"), big}) {
        write_file(dir / "file", content);
        EXPECT_EQ(read_file_content((dir / "file").c_str()), content);
    }
}

} // namespace
} // namespace mf::testing
