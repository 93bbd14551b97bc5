#include "messages.h"

#include "clock.h"
#include "fd.h"
#include "file.h"
#include "signals.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace mf {

namespace {

void (*before_message)() = nullptr;

// The first line of the last message (the simulated modem's threads print too).
std::mutex last_said_mutex;
std::string last_said;

void remember(std::string_view text)
{
    const std::lock_guard lock(last_said_mutex);
    last_said = text.substr(0, text.find('\n'));
}

// Whether the descriptors `a` and `b` are one open file (one dup()ed from the other, as 2>&1
// makes them): then what is written through either shares one position and one order. kcmp() says
// so exactly; where it is not to be had (a kernel without it, a sandbox that forbids it), the same
// file with the same status flags is taken for it.
bool same_open_file(int a, int b)
{
    if (a == b) {
        return true;
    }
    const pid_t self = ::getpid();
    const long compared = ::syscall(SYS_kcmp, self, self, KCMP_FILE, a, b);
    if (compared >= 0) {
        return compared == 0;
    }
    struct stat first {};
    struct stat second {};
    if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) {
        return false;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
           first.st_rdev == second.st_rdev && ::fcntl(a, F_GETFL) == ::fcntl(b, F_GETFL);
}

// The text on its way to one standard descriptor (output or error). What the descriptor does not
// take at once waits here, in order, and goes out whenever it can.
class Stream {
  public:
    explicit Stream(int number) : number_(number) {}

    int number() const { return number_; }
    bool empty() const { return pending_.empty(); }
    void append(std::string_view text) { pending_.append(text); }
    void clear() { pending_.clear(); }

    // The descriptor that becomes writable when more can go out, or -1 when nothing waits.
    int waiting_descriptor() const
    {
        if (pending_.empty()) {
            return -1;
        }
        return own_ ? own_.get() : number_;
    }

    // Writes what the descriptor takes now, without waiting.
    void write_now()
    {
        if (pending_.empty()) {
            return;
        }
        struct stat info {};
        if (::fstat(number_, &info) != 0) {
            pending_.clear();
            return;
        }
        if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
            // A file takes everything; it has its own position, which a second descriptor would not share.
            write_all(number_, pending_);
            pending_.clear();
            return;
        }
        const int fd = descriptor_for(info);
        int flags = -1;
        if (fd == number_) {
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

  private:
    // A non-blocking descriptor of our own on what the standard descriptor is (a pipe, a
    // terminal), so the shared open file stays as it is for the shell and every other user. Made
    // again when the standard descriptor has been pointed elsewhere. The standard descriptor itself
    // when none can be had.
    int descriptor_for(const struct stat &info)
    {
        if (!own_ || info.st_dev != own_dev_ || info.st_ino != own_ino_ || info.st_rdev != own_rdev_) {
            own_.reset(::open(("/proc/self/fd/" + std::to_string(number_)).c_str(),
                              O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            own_dev_ = info.st_dev;
            own_ino_ = info.st_ino;
            own_rdev_ = info.st_rdev;
        }
        return own_ ? own_.get() : number_;
    }

    int number_;
    std::string pending_;
    Fd own_;
    dev_t own_dev_ = 0;
    ino_t own_ino_ = 0;
    dev_t own_rdev_ = 0;
};

// The messages on their way to standard output and standard error. A terminal stopped with Ctrl-S
// or a pipe nobody reads must not hold up the exchange with the modem, nor a stop: what a stream
// does not take at once waits, in order, and goes out whenever it can (the waits for the modem look
// after it too). When standard error is the same open file as standard output, its text joins
// standard output's, so that one order is kept between them as a plain write would keep it.
// Programs with threads (the simulated modem) share it.
class Output {
  public:
    void add(int number, std::string_view text)
    {
        const std::lock_guard lock(mutex_);
        if (sink_ && number == STDOUT_FILENO) {
            sink_(text);
            return;
        }
        Stream &stream =
            number == STDERR_FILENO && !same_open_file(STDOUT_FILENO, STDERR_FILENO) ? error_ : output_;
        stream.append(text);
        stream.write_now();
    }

    void set_sink(std::function<void(std::string_view)> sink)
    {
        const std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
    }

    void open_channel(int fd)
    {
        const std::lock_guard lock(mutex_);
        channel_ = Stream(fd);
    }

    void add_to_channel(std::string_view text)
    {
        const std::lock_guard lock(mutex_);
        if (channel_.number() < 0) {
            return;
        }
        Stream &stream = same_open_file(channel_.number(), STDOUT_FILENO)   ? output_
                         : same_open_file(channel_.number(), STDERR_FILENO) ? error_
                                                                            : channel_;
        stream.append(text);
        stream.write_now();
    }

    // Writes what each stream takes now, without waiting.
    void write_now()
    {
        const std::lock_guard lock(mutex_);
        output_.write_now();
        error_.write_now();
        channel_.write_now();
    }

    std::array<pollfd, OUTPUT_STREAMS> waiting_descriptors()
    {
        const std::lock_guard lock(mutex_);
        return {pollfd{output_.waiting_descriptor(), POLLOUT, 0},
                pollfd{error_.waiting_descriptor(), POLLOUT, 0},
                pollfd{channel_.waiting_descriptor(), POLLOUT, 0}};
    }

    bool waiting_on(int fd)
    {
        const std::lock_guard lock(mutex_);
        for (const Stream *stream : {&output_, &error_, &channel_}) {
            if (!stream->empty() && same_open_file(fd, stream->number())) {
                return true;
            }
        }
        return false;
    }

    // Waits for the streams to take what is left, at most `limit` ms; drops the rest then, or at
    // once after a second termination signal.
    void finish(int limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
        write_now();
        for (auto waiting = waiting_descriptors(); waiting_any(waiting) && !interrupt_repeated();
             waiting = waiting_descriptors()) {
            const int left = remaining_ms(deadline);
            if (left == 0) {
                break;
            }
            drain_interrupt_descriptor();
            pollfd entries[1 + OUTPUT_STREAMS] = {
                {interrupt_descriptor(), POLLIN, 0}, waiting[0], waiting[1], waiting[2]};
            ::poll(entries, 1 + OUTPUT_STREAMS, left);
            write_now();
        }
        const std::lock_guard lock(mutex_);
        output_.clear();
        error_.clear();
        channel_.clear();
    }

  private:
    static bool waiting_any(const std::array<pollfd, OUTPUT_STREAMS> &waiting)
    {
        return std::any_of(waiting.begin(), waiting.end(), [](const pollfd &entry) { return entry.fd >= 0; });
    }

    std::mutex mutex_;
    Stream output_{STDOUT_FILENO};
    Stream error_{STDERR_FILENO};
    Stream channel_{-1};                         // none until open_channel()
    std::function<void(std::string_view)> sink_; // set_message_sink()
};

Output &output()
{
    static Output instance;
    return instance;
}

std::string format_message(const char *fmt, va_list args)
{
    if (before_message != nullptr) {
        before_message();
    }
    return vformat_str(fmt, args);
}

} // namespace

void set_before_message(void (*hook)())
{
    before_message = hook;
}

void set_message_sink(std::function<void(std::string_view)> sink)
{
    output().set_sink(std::move(sink));
}

void say(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string text = format_message(fmt, args);
    va_end(args);
    remember(text);
    output().add(STDOUT_FILENO, text);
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
    const std::string text = format_message(fmt, args);
    va_end(args);
    output().add(STDERR_FILENO, text);
}

std::array<pollfd, OUTPUT_STREAMS> pending_output_descriptors()
{
    return output().waiting_descriptors();
}

bool output_ready(const pollfd *entries)
{
    return std::any_of(entries, entries + OUTPUT_STREAMS,
                       [](const pollfd &entry) { return entry.revents != 0; });
}

void write_pending_output()
{
    output().write_now();
}

void open_channel(int fd)
{
    output().open_channel(fd);
}

void write_channel(std::string_view text)
{
    output().add_to_channel(text);
}

bool output_waiting_on(int fd)
{
    return output().waiting_on(fd);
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
    output().add(STDOUT_FILENO, what());
}

void fatal(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = vformat_str(fmt, args);
    va_end(args);
    throw Fatal(text);
}

int run_program(const std::function<int()> &body, const std::function<void(int)> &at_end)
{
    int status = 1;
    try {
        status = body();
    } catch (const Fatal &failure) {
        failure.report();
    } catch (const Interrupted &) {
    }
    if (at_end) {
        at_end(status);
    }
    finish_output(OUTPUT_FINISH_LIMIT);
    return status;
}

} // namespace mf
