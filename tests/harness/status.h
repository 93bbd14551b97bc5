// The updater's status channel (--status-fd), read back.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mf::testing {

// Each line of `text` parsed as one JSON object; a line that is not one, or holds a byte beyond
// ASCII, fails the test that reads it.
std::vector<nlohmann::json> status_lines(const std::string &text);

// The outcome of the last line of `text` when it is the result line, else "".
std::string status_outcome(const std::string &text);

// The arguments of an update against modem-sim through run_update(), filled in there.
inline const std::vector<std::string> UPDATE_ARGUMENTS = {"-a", "@TTY@", "1", "@FIRMWARE@"};

// The updater's command line with `args` after "--status-fd 3", descriptor 3 opened on
// `status_file` by a shell in front of it (for run_update()'s `command`).
std::vector<std::string> flasher_with_status(const std::string &status_file,
                                             const std::vector<std::string> &args);

} // namespace mf::testing
