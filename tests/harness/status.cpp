/*
 * Reads the updater's status lines back as JSON and builds the command line that sends them to a
 * file. status_outcome() goes through status_lines(), so a malformed line fails the test there
 * too.
 */
#include "harness/status.h"

#include "harness/paths.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>

namespace mf::testing {

std::vector<nlohmann::json> status_lines(const std::string &text)
{
    std::vector<nlohmann::json> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        EXPECT_TRUE(std::all_of(line.begin(), line.end(),
                                [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; }))
            << "not printable ASCII: " << line;
        try {
            lines.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception &error) {
            // The failure is recorded without stopping the test, and the line is left out, so
            // later entries move up against the line numbers of the text.
            ADD_FAILURE() << "not a JSON line (" << error.what() << "): " << line;
        }
    }
    return lines;
}

std::string status_outcome(const std::string &text)
{
    const auto lines = status_lines(text);
    if (lines.empty() || lines.back().value("event", "") != "result") {
        return "";
    }
    return lines.back().value("outcome", "");
}

std::vector<std::string> flasher_with_status(const std::string &status_file,
                                             const std::vector<std::string> &args)
{
    std::vector<std::string> with_status = {"--status-fd", "3"};
    with_status.insert(with_status.end(), args.begin(), args.end());
    // The file name is passed as $1, not pasted into the script, so quotes or spaces in it do no
    // harm. After the shift, "$@" holds just the updater's command line.
    return flasher_command({"sh", "-c", "file=$1; shift; exec \"$@\" 3>\"$file\"", "sh", status_file},
                           with_status);
}

} // namespace mf::testing
