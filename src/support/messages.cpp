#include "messages.h"

#include "clock.h"
#include "fd.h"
#include "file.h"
#include "signals.h"
#include "text.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mf {

namespace {

void (*before_say)() = nullptr;

// The first line of the last message (the simulated modem's threads print too).
std::mutex last_said_mutex;
std::string last_said;

void remember(std::string_view text)
{
    const std::lock_guard lock(last_said_mutex);
    last_said = text.substr(0, text.find('\n'));
}

// The messages on their way to standard output. A terminal stopped with Ctrl-S or a pipe nobody
// reads must not hold up the exchange with the modem: what standard output does not take at once
// waits here, in order, and goes out whenever it can (the waits for the modem look after it too).
// Programs with threads (the simulated modem) share it.
class Output {
  public:
    void add(std::string_view text)
    {
        const std::lock_guard lock(mutex_);
        pending_.append(text);
        write_locked();
    }

    // Writes what standard output takes now, without waiting.
    void write_now()
    {
        const std::lock_guard lock(mutex_);
        write_locked();
    }

    // The descriptor that becomes writable when more can go out, or -1 when nothing waits.
    int waiting_descriptor()
    {
        const std::lock_guard lock(mutex_);
        if (pending_.empty()) {
            return -1;
        }
        return own_ ? own_.get() : STDOUT_FILENO;
    }

    // Waits for standard output to take what is left, at most `limit` ms; drops the rest then, or
    // at once after a second termination signal.
    void finish(int limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
        write_now();
        for (int fd = waiting_descriptor(); fd >= 0 && !interrupt_repeated(); fd = waiting_descriptor()) {
            const int left = remaining_ms(deadline);
            if (left == 0) {
                break;
            }
            drain_interrupt_descriptor();
            pollfd entries[2] = {{fd, POLLOUT, 0}, {interrupt_descriptor(), POLLIN, 0}};
            ::poll(entries, 2, left);
            write_now();
        }
        const std::lock_guard lock(mutex_);
        pending_.clear();
    }

  private:
    void write_locked()
    {
        if (pending_.empty()) {
            return;
        }
        struct stat info {};
        if (::fstat(STDOUT_FILENO, &info) != 0) {
            pending_.clear();
            return;
        }
        if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
            // A file takes everything; it has its own position, which a second descriptor would not share.
            write_all(STDOUT_FILENO, pending_);
            pending_.clear();
            return;
        }
        const int fd = descriptor_for(info);
        int flags = -1;
        if (fd == STDOUT_FILENO) {
            // No descriptor of our own (no /proc, or a socket): non-blocking just for the write.
            flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
                flags = -1;
            }
        }
        std::size_t written = 0;
        while (written < pending_.size()) {
            const ssize_t n = ::write(fd, pending_.data() + written, pending_.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                written = pending_.size(); // nobody reads (EPIPE) or cannot write: dropped
            }
        }
        pending_.erase(0, written);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFL, flags);
        }
    }

    // A non-blocking descriptor of our own on what standard output is (a pipe, a terminal), so the
    // shared open file stays as it is for the shell and every other user. Made again when standard
    // output has been pointed elsewhere. STDOUT_FILENO when none can be had.
    int descriptor_for(const struct stat &info)
    {
        if (!own_ || info.st_dev != own_dev_ || info.st_ino != own_ino_ || info.st_rdev != own_rdev_) {
            own_.reset(::open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            own_dev_ = info.st_dev;
            own_ino_ = info.st_ino;
            own_rdev_ = info.st_rdev;
        }
        return own_ ? own_.get() : STDOUT_FILENO;
    }

    std::mutex mutex_;
    std::string pending_;
    Fd own_;
    dev_t own_dev_ = 0;
    ino_t own_ino_ = 0;
    dev_t own_rdev_ = 0;
};

Output &output()
{
    static Output instance;
    return instance;
}

} // namespace

void set_before_say(void (*hook)())
{
    before_say = hook;
}

void say(const char *fmt, ...)
{
    if (before_say != nullptr) {
        before_say();
    }
    va_list args;
    va_start(args, fmt);
    const std::string text = vformat_str(fmt, args);
    va_end(args);
    remember(text);
    output().add(text);
}

std::string last_message()
{
    const std::lock_guard lock(last_said_mutex);
    return last_said;
}

void warn(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string text = vformat_str(fmt, args);
    va_end(args);
    std::fputs(text.c_str(), stderr);
}

int pending_output_descriptor()
{
    return output().waiting_descriptor();
}

void write_pending_output()
{
    output().write_now();
}

void finish_output(int limit)
{
    output().finish(limit);
}

namespace {
// The Fatal in flight whose message is out. One failure ends a run, and the object forgets
// itself when it is destroyed, so a later Fatal at the same address is not taken for it.
const Fatal *reported_fatal = nullptr;
} // namespace

// A copy of a reported Fatal (thrown on after its message went out) counts as reported.
Fatal::Fatal(const Fatal &other) : std::runtime_error(other)
{
    if (reported_fatal == &other) {
        reported_fatal = this;
    }
}

Fatal::~Fatal()
{
    if (reported_fatal == this) {
        reported_fatal = nullptr;
    }
}

void Fatal::report() const
{
    if (reported_fatal == this) {
        return;
    }
    reported_fatal = this;
    remember(what());
    output().add(what());
}

void fatal(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = vformat_str(fmt, args);
    va_end(args);
    throw Fatal(text);
}

int run_program(const std::function<int()> &body)
{
    int status = 1;
    try {
        status = body();
    } catch (const Fatal &failure) {
        failure.report();
    } catch (const Interrupted &) {
    }
    finish_output(OUTPUT_FINISH_LIMIT);
    return status;
}

} // namespace mf
