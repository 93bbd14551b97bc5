/*
 * Starts child processes for the tests, captures their output and turns their end into one number.
 * The Child constructors differ only in the streams they choose; Child::start() does the fork and
 * exec. After that, pid_ is the shared state: a positive value means a process still to be reaped,
 * and wait(), finish() and end() set it to -1 once that is done. Holder forks without an exec, to
 * keep a path open, and locked if asked, in another process until stop().
 */
#include "harness/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace mf::testing {
namespace {

// Appends one read's worth; false at end of file.
bool drain(const Fd &fd, std::string &into)
{
    char chunk[4096];
    // Callers poll first, so this read does not block. An error counts as end of file.
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

} // namespace

// Asks every 5 ms until `limit` has passed. The first check comes before the deadline is looked
// at, so a limit of 0 just tests whether the process has ended. -1 means it still runs and is not
// reaped; death by a signal gives 128 plus its number, so SIGTERM (15) gives 143.
int wait_exit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Child::Child(const std::string &path, const std::vector<std::string> &argv, const Streams &streams)
{
    start(path, argv, streams);
}

Child::Child(const std::string &path, const std::vector<std::string> &args, const std::string &cwd)
{
    Streams streams;
    streams.pipes = true;
    streams.cwd = cwd;
    start(path, args, streams);
}

Child::Child(const std::vector<std::string> &argv, int in_fd, int out_fd, const std::string &cwd,
             const std::string &output_path)
{
    Streams streams;
    streams.in = in_fd >= 0 ? in_fd : Streams::INHERIT;
    streams.out = out_fd >= 0 ? out_fd : Streams::NUL;
    streams.output = output_path;
    streams.new_session = true;
    streams.cwd = cwd;
    start(argv.at(0), argv, streams);
}

// The source is left with pid_ -1, so its end() cannot kill the process that now belongs to the
// new object.
Child::Child(Child &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), err_(std::move(other.err_)),
      result_(std::move(other.result_))
{
}

bool Child::running() const
{
    // WNOWAIT leaves an ended child to be reaped, so wait() still gets its status. With WNOHANG,
    // si_pid stays 0 while nothing has ended.
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void Child::kill(int signal)
{
    ::kill(pid_, signal);
}

void Child::end()
{
    // The check matters: ::kill() with -1 would signal every process the caller may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

int Child::wait(int timeout)
{
    const int status = wait_exit(pid_, std::chrono::milliseconds(timeout));
    // After a timeout pid_ is kept, so the caller can wait again or call end().
    if (status >= 0) {
        pid_ = -1;
    }
    return status;
}

bool Child::wait_for_output(std::string_view text, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Searches all output so far, so text that came earlier or was split between two reads is
    // found. What is read stays in result_ for finish().
    while (result_.out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{out_.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0 ||
            !drain(out_, result_.out)) {
            return false;
        }
    }
    return true;
}

ProcessResult Child::finish(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Both pipes are read in one loop: a child blocked on a full stderr pipe would otherwise never
    // end its stdout.
    while (out_ || err_) {
        pollfd entries[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            break;
        }
        // On a timeout or an interrupted poll, the deadline check above decides.
        if (::poll(entries, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        if (entries[0].revents != 0 && !drain(out_, result_.out)) {
            out_.reset();
        }
        if (entries[1].revents != 0 && !drain(err_, result_.err)) {
            err_.reset();
        }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result_;
}

void Child::start(const std::string &path, const std::vector<std::string> &argv, const Streams &streams)
{
    // Built before the fork, since allocating memory is not async-signal-safe. The pointers refer
    // to the strings in `argv`, which outlive the call.
    std::vector<char *> args;
    for (const auto &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (streams.pipes && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    const std::string output = streams.output.empty() ? "/dev/null" : streams.output;
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on: the test process has threads.
        if (streams.new_session) {
            ::setsid();
        }
        // Opened before the chdir, so a relative output path counts from the test's directory.
        // When stdout and stderr both use this file they share one offset and do not overwrite
        // each other.
        const int file = streams.pipes ? -1 : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (streams.in >= 0) {
            ::dup2(streams.in, STDIN_FILENO);
        } else if (streams.in == Streams::NUL) {
            ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        }
        ::dup2(streams.pipes ? out[1] : streams.out >= 0 ? streams.out : file, STDOUT_FILENO);
        ::dup2(streams.pipes ? err[1] : streams.err >= 0 ? streams.err : file, STDERR_FILENO);
        if (!streams.cwd.empty() && ::chdir(streams.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execv(path.c_str(), args.data());
        ::_exit(127);
    }
    // While the parent held a write end, its reads would never see end of file.
    if (streams.pipes) {
        ::close(out[1]);
        ::close(err[1]);
        out_.reset(out[0]);
        err_.reset(err[0]);
    }
}

// Returns only once the other process has reported "y", so the path is then open and locked as
// asked. The fork comes first because POSIX locks belong to a process and are not inherited.
Holder::Holder(const std::string &path, const std::string &name, Lock lock)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on: the test process has threads.
        ::prctl(PR_SET_NAME, name.c_str());
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        const bool held = fd >= 0 && (lock != FLOCK || ::flock(fd, LOCK_EX) == 0) &&
                          (lock != POSIX_LOCK || ::fcntl(fd, F_SETLK, &whole) == 0);
        [[maybe_unused]] const ssize_t written = ::write(ready[1], held ? "y" : "n", 1);
        // Nothing else of the test's stays open here (a pipe's end the test closes to make
        // something happen, above all): only the port.
        if (fd > STDERR_FILENO) {
            ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(fd) - 1, 0);
            ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    // With the parent's write end closed, a holder that dies early gives end of file here, not an
    // endless wait.
    const bool held = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    if (!held) {
        // A constructor that throws gets no destructor call, so the process is ended here.
        stop();
        throw std::runtime_error("the holder could not " + std::string(lock != NO_LOCK ? "lock " : "open ") +
                                 path);
    }
}

void Holder::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

Child start(const std::vector<std::string> &argv, const std::string &output)
{
    Streams streams;
    streams.output = output;
    return Child(argv.at(0), argv, streams);
}

int run_command(const std::vector<std::string> &argv, const std::string &output,
                std::chrono::milliseconds limit)
{
    // Gives -1 when the command outlasts `limit`.
    return start(argv, output).wait(static_cast<int>(limit.count()));
}

} // namespace mf::testing
