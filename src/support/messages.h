// The tools' messages on standard output and error, and the one fatal error that ends a run.
#pragma once

#include <array>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mf {

// Prints a message on standard output at once, so that a log on a pipe or a file is always up to
// date. What standard output cannot take now (a stopped terminal, a full pipe) waits, in order, and
// goes out as soon as it can: a message never holds up the run.
[[gnu::format(printf, 1, 2)]] void say(const char *fmt, ...);

// Prints a warning or a note on standard error, as say() does on standard output. When standard
// output and standard error are one open file (2>&1, a journal's socket), the two keep their order.
[[gnu::format(printf, 1, 2)]] void warn(const char *fmt, ...);

// The first line of the last message printed on standard output (by say() or a Fatal), without
// its line end; "" before any.
std::string last_message();

// How long the end of a run waits for standard output and error to take the messages still
// waiting (ms).
constexpr int OUTPUT_FINISH_LIMIT = 3000;

// The streams whose waiting messages the waits for the modem keep moving: standard output,
// standard error and the channel for programs (open_channel()).
constexpr int OUTPUT_STREAMS = 3;
// For each stream, what a wait watches beside its own descriptors: a descriptor that becomes
// writable (POLLOUT) when the stream can take more of the messages waiting for it, or -1 (which
// poll() passes over) when none wait. The waits then call write_pending_output().
std::array<pollfd, OUTPUT_STREAMS> pending_output_descriptors();
// Whether poll() found one of `entries` (as pending_output_descriptors() made them) ready.
bool output_ready(const pollfd *entries);
// Writes what standard output and error take now of the waiting messages, without waiting.
void write_pending_output();
// Whether messages wait to go out on the open file that `fd` is (standard output's or standard
// error's): anything written to `fd` directly now would overtake them.
bool output_waiting_on(int fd);
// Waits at most `limit` ms (not at all after a second termination signal) for standard output and
// error to take the waiting messages; what is left then is dropped.
void finish_output(int limit);

// Where the tests of a part that speaks read what it said: while a sink is set, the messages of
// say() and Fatal::report() are handed to it, in order, instead of going to standard output (say()
// still calls the before-message hook first). An empty function restores standard output.
void set_message_sink(std::function<void(std::string_view)> sink);

// Opens a third stream, for the lines a program reads (--status-fd), on the open descriptor `fd`:
// written as standard output is, never holding up the run, and waited for by finish_output().
// When `fd` is the same open file as standard output or error, its text joins that stream's, so
// that one order is kept between them.
void open_channel(int fd);
// Writes `text` to the channel; nothing when none is open.
void write_channel(std::string_view text);

// Called by say() and warn() before they print, so that a status line drawn on the terminal (the
// transfer's progress on standard error) can get out of the way of the message. Null for none.
void set_before_message(void (*hook)());

// Ends the run: what() is printed on standard output exactly as it stands and the exit status is 1.
class Fatal : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    Fatal(const Fatal &other);
    Fatal &operator=(const Fatal &) = default;
    ~Fatal() override;

    // Prints what() on standard output and flushes it, the first time only. A caller that holds
    // something whose release can take long (a tty with stalled output) reports before it
    // releases and rethrows; the catch at the top then prints nothing more.
    // (Which Fatal has been reported is kept outside the object: a Fatal can be thrown when no
    // descriptor is left, and a data member would make its construction depend on one under
    // UBSan's type checks.)
    void report() const;
};

// Throws Fatal with the formatted message.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal(const char *fmt, ...);

// Runs a program's body and returns its exit status: the body's own, or 1 when it threw Fatal
// (reported first, unless it was already) or Interrupted (silent: an interruption that deserves a
// message was turned into Fatal where it happened). Waits, bounded, for the messages to go out.
// `at_end`, when given, is called with the exit status before that wait.
int run_program(const std::function<int()> &body, const std::function<void(int)> &at_end = {});

} // namespace mf
