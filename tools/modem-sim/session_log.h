// The session log of modem-sim on standard output ("modem-sim: ..."), and how it shows raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mf::sim {

// The session log on standard output ("modem-sim: ..."), unless quiet.
void set_quiet(bool quiet);
[[gnu::format(printf, 1, 2)]] void log_line(const char *fmt, ...);

// Raw bytes as the log shows them: CR and LF as "\r" and "\n", "\" as "\\", other bytes that are
// not printable ASCII as "\xNN"; cut after `limit` characters, with "...". Not the updater's
// printable() (text.h): the log keeps line ends readable and long answers short.
std::string loggable(std::string_view bytes, std::size_t limit = 80);

} // namespace mf::sim
