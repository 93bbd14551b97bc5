// The transfer's progress on the operator's terminal (standard error; standard output carries only
// the tool's messages).
#pragma once

#include "xmodem.h"

#include <chrono>
#include <functional>
#include <string>

namespace mf {

// The transfer's progress as one line: percent, bytes sent of the image size, throughput, time left
// and the count of re-sent blocks. `elapsed` is the time since the transfer started. The last report
// (progress.finished) shows the total time and the outcome instead of the time left.
std::string format_progress(const XmodemProgress &progress, std::chrono::milliseconds elapsed);

// The clock the progress line reads its times from (tests pass their own).
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// A handler for XmodemOptions::on_progress that keeps one progress line on the terminal `fd`:
// redrawn in place at most once per `interval`, erased whenever say() prints a message, and ended
// with a line end when the transfer ends (after a failure that a message already explained, the
// erased line is not drawn again).
std::function<void(const XmodemProgress &)>
progress_display(int fd, std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                 ProgressClock clock = std::chrono::steady_clock::now);

} // namespace mf
