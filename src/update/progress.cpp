// The transfer's progress line on the operator's terminal.
#include "progress.h"

#include "fd.h"
#include "file.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace mf {

namespace {

// "512 B", "12.5 KiB", "3.4 MiB", "1.20 GiB".
void format_size(char *out, std::size_t size, double bytes)
{
    if (bytes < 1024) {
        std::snprintf(out, size, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(out, size, "%.1f KiB", bytes / 1024);
    } else if (bytes < 1024.0 * 1024 * 1024) {
        std::snprintf(out, size, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(out, size, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    }
}

// "4:07" or "1:02:03".
void format_duration(char *out, std::size_t size, long long seconds)
{
    if (seconds >= 3600) {
        std::snprintf(out, size, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    } else {
        std::snprintf(out, size, "%lld:%02lld", seconds / 60, seconds % 60);
    }
}

} // namespace

std::string format_progress(const XmodemProgress &progress, std::chrono::milliseconds elapsed)
{
    const double seconds = static_cast<double>(elapsed.count()) / 1000;
    const bool rate_known = progress.sent > 0 && elapsed.count() > 0;
    const double rate = rate_known ? static_cast<double>(progress.sent) / seconds : 0;

    char sent[32], total[32], speed[32], time[32];
    format_size(sent, sizeof sent, static_cast<double>(progress.sent));
    format_size(total, sizeof total, static_cast<double>(progress.total));
    if (rate_known) {
        format_size(speed, sizeof speed, rate);
    } else {
        std::snprintf(speed, sizeof speed, "-- B");
    }

    if (progress.finished) {
        format_duration(time, sizeof time, elapsed.count() / 1000);
    } else if (rate_known && progress.total > 0) {
        const double left = std::max(0.0, static_cast<double>(progress.total - progress.sent) / rate);
        format_duration(time, sizeof time, static_cast<long long>(left + 0.5));
    } else {
        std::snprintf(time, sizeof time, "--:--");
    }
    // Running: "time left"; finished: "done in <total>" or "failed after <total>".
    char when[48];
    if (!progress.finished) {
        std::snprintf(when, sizeof when, "%s left", time);
    } else {
        std::snprintf(when, sizeof when, "%s %s", progress.succeeded ? "done in" : "failed after", time);
    }

    char line[256];
    if (progress.total > 0) {
        const long long percent = static_cast<long long>(progress.sent) * 100 / progress.total;
        std::snprintf(line, sizeof line, "%3lld%% %s of %s, %s/s, %s, %u re-sent", percent, sent, total,
                      speed, when, progress.resent);
    } else {
        // Size unknown (not a regular file): no percent and no time left.
        std::snprintf(line, sizeof line, "%s sent, %s/s, %s%s%u re-sent", sent, speed,
                      progress.finished ? when : "", progress.finished ? ", " : "", progress.resent);
    }
    return line;
}

namespace {

// The progress line on a terminal. Only one is active at a time: say() and warn() erase it through
// the hook.
class ProgressLine {
  public:
    using Clock = std::chrono::steady_clock;

    // The line is written through a descriptor of its own in non-blocking mode, so that a terminal
    // stopped with Ctrl-S (or a full pipe) costs a dropped redraw and never holds up the transfer.
    // The terminal's shared open file stays as it is, for the shell and every other user of it.
    ProgressLine(int fd, std::chrono::milliseconds interval, ProgressClock clock)
        : fd_(fd), interval_(interval), clock_(std::move(clock)),
          own_(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                      O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;
    ~ProgressLine() { deactivate(); }

    void report(const XmodemProgress &progress)
    {
        const auto now = clock_();
        if (!started_) {
            started_ = true;
            start_ = now;
            active_ = this;
            set_before_message(&erase_active);
        }
        // Rate and time left count from the first block, not from the wait for the receiver.
        if (progress.started && !blocks_started_) {
            blocks_started_ = true;
            start_ = now;
        }
        if (progress.finished) {
            // After a failure the message printed meanwhile has erased the line and told the story;
            // a line still shown (or any success) is drawn one last time and ended.
            if (shown_ || progress.succeeded) {
                draw(progress, now, "\n");
            }
            shown_ = false;
            started_ = false;
            blocks_started_ = false;
            deactivate();
            return;
        }
        if (shown_ && now - last_draw_ < interval_) {
            return;
        }
        if (draw(progress, now, "")) {
            shown_ = true;
            last_draw_ = now;
        }
    }

  private:
    static void erase_active()
    {
        if (active_ != nullptr && active_->shown_) {
            active_->write_text("\r\x1b[K");
            active_->shown_ = false;
        }
    }

    void deactivate()
    {
        if (active_ == this) {
            active_ = nullptr;
            set_before_message(nullptr);
        }
    }

    // False when it was not drawn (see write_text()).
    bool draw(const XmodemProgress &progress, Clock::time_point now, const char *end)
    {
        std::string text =
            format_progress(progress, std::chrono::duration_cast<std::chrono::milliseconds>(now - start_));
        // A line longer than the terminal would wrap, and "\r" could no longer redraw it.
        winsize size{};
        if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
            text.resize(size.ws_col - 1);
        }
        std::string line = "\r";
        line += text;
        line += "\x1b[K"; // clear what a longer previous line left
        line += end;
        return write_text(line);
    }

    // Writes what the terminal takes now; the rest is dropped (the next redraw starts afresh with
    // "\r" and clears to the end of the line). Writes nothing, and returns false, while messages
    // wait to go out on the terminal: the line would come before them, in their middle even.
    bool write_text(std::string_view text) const
    {
        write_pending_output();
        if (output_waiting_on(fd_)) {
            return false;
        }
        int fd = own_.get();
        int flags = -1;
        if (fd < 0) {
            // No descriptor of our own (no /proc): non-blocking just for the write.
            fd = fd_;
            flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
                return true;
            }
        }
        // A display that cannot be written now is no reason to stop the update.
        write_all(fd, text);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFL, flags);
        }
        return true;
    }

    static inline ProgressLine *active_ = nullptr;

    int fd_;
    std::chrono::milliseconds interval_;
    ProgressClock clock_;
    Fd own_;
    bool started_ = false;
    bool blocks_started_ = false;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_draw_;
};

} // namespace

std::function<void(const XmodemProgress &)> progress_display(int fd, std::chrono::milliseconds interval,
                                                             ProgressClock clock)
{
    auto line = std::make_shared<ProgressLine>(fd, interval, std::move(clock));
    return [line](const XmodemProgress &progress) { line->report(progress); };
}

} // namespace mf
