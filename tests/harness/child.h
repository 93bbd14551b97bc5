// Child processes for the tests: the tools under test, lrzsz, modem-sim, shells. One class for all,
// with the standard streams on pipes, on descriptors the test holds (a tty) or in a file.
#pragma once

#include "fd.h"

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace mf::testing {

// Waits for `pid` to end: its exit status, 128 + the signal when killed, or -1 when it did not end
// within `limit` (it is then left running).
int wait_exit(pid_t pid, std::chrono::milliseconds limit);

// A finished (or killed) child process.
struct ProcessResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Where a child's standard streams go.
struct Streams {
    static constexpr int NUL = -1;     // /dev/null
    static constexpr int INHERIT = -2; // the test's own
    int in = NUL;                      // a descriptor, NUL or INHERIT
    int out = NUL;                     // a descriptor, or NUL: then `output`
    int err = NUL;                     // a descriptor, or NUL: then `output`
    std::string output;       // file for standard output (when `out` is NUL) and error; "": /dev/null
    bool pipes = false;       // standard output and error on pipes instead (finish(), wait_for_output())
    bool new_session = false; // in a session of its own, away from the test's terminal
    std::string cwd;          // working directory, "": the test's
};

// A child process, killed if still running when destroyed.
class Child {
  public:
    // Runs the executable at `path` with `argv` (argv[0] included) and `streams`.
    Child(const std::string &path, const std::vector<std::string> &argv, const Streams &streams);

    // Runs `path` with `args` as its argv, standard output and error on pipes, in `cwd` if given.
    Child(const std::string &path, const std::vector<std::string> &args, const std::string &cwd = "");

    // Runs argv[0] in its own session with `in_fd` as standard input and `out_fd` as standard output;
    // where one is -1 (standard input then stays the test's), and for standard error, the output
    // goes to `output_path` (or /dev/null).
    Child(const std::vector<std::string> &argv, int in_fd, int out_fd, const std::string &cwd = {},
          const std::string &output_path = {});

    Child(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child &operator=(Child &&) = delete;
    ~Child() { end(); }

    pid_t pid() const { return pid_; }

    // True while the child has not ended.
    bool running() const;

    void kill(int signal);

    // Kills the child if it still runs and collects it.
    void end();

    // The exit status, or -1 when the child did not end within `timeout` ms (the destructor or
    // end() kills it then).
    int wait(int timeout);

    // With pipes: reads standard output until it contains `text` or `timeout_ms` pass. True when it does.
    bool wait_for_output(std::string_view text, int timeout_ms);

    // With pipes: collects both outputs until the child closes them (killing it after
    // `timeout_ms`), and its status.
    ProcessResult finish(int timeout_ms = 30000);

  private:
    void start(const std::string &path, const std::vector<std::string> &argv, const Streams &streams);

    pid_t pid_ = -1;
    Fd out_;
    Fd err_;
    ProcessResult result_;
};

// A process that holds `path` open under the command name `name` (at most 15 bytes: the kernel
// keeps no more in /proc/PID/comm), with an exclusive lock on it of the kind `lock`. A child of the
// test, so no ancestor of the tool under test; killed by stop() or on destruction.
class Holder {
  public:
    enum Lock { NO_LOCK, FLOCK, POSIX_LOCK }; // none, flock(2), fcntl(2) F_SETLK

    explicit Holder(const std::string &path, const std::string &name = "sleep", Lock lock = NO_LOCK);
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    ~Holder() { stop(); }

    pid_t pid() const { return pid_; }
    void stop();

  private:
    pid_t pid_ = -1;
};

// Starts `argv` (argv[0] the executable) with standard input on /dev/null and standard output and
// error in `output` ("" = /dev/null).
Child start(const std::vector<std::string> &argv, const std::string &output = "");

// Runs `argv` to its end: its exit status, 128 + signal when killed, or -1 after `limit` (then killed).
int run_command(const std::vector<std::string> &argv, const std::string &output = "",
                std::chrono::milliseconds limit = std::chrono::minutes(5));

} // namespace mf::testing
