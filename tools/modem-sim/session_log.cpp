/*
 * Formats log lines with the seconds elapsed and makes raw bytes readable for them. The quiet flag
 * is atomic, so it can change while other threads log.
 */
#include "session_log.h"

#include "messages.h"
#include "stop.h"
#include "text.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace mf::sim {

namespace {

std::atomic<bool> quiet_log{false};

} // namespace

void set_quiet(bool quiet)
{
    quiet_log = quiet;
}

void log_line(const char *fmt, ...)
{
    if (quiet_log) {
        return;
    }
    // vsnprintf cuts a longer message to 2047 characters and the terminating null.
    char text[2048];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // Set once, by the first line that is not suppressed, so times count from that line and not
    // from program start.
    static const Clock::time_point started = Clock::now();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    say("modem-sim: %8.3f %s\n", seconds, text);
}

std::string loggable(std::string_view bytes, std::size_t limit)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Tested before each byte against the escaped length, so no escape is split: at 79 of 80
        // characters a "\x00" still fits whole, making 83 before the dots.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += format_str("\\x%02x", c);
        }
    }
    return out;
}

} // namespace mf::sim
