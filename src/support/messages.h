// The tools' messages on standard output and the one fatal error that ends a run.
#pragma once

#include <functional>
#include <stdexcept>

#include "strhelper.h"

namespace mf {

// Prints a message on standard output and flushes it at once, so that a log on a pipe or a file
// is always up to date.
void say(const char* fmt, ...) MF_PRINTF(1, 2);

// Called by say() before it prints, so that a status line drawn on the terminal (the transfer's
// progress on standard error) can get out of the way of the message. Null for none.
void set_before_say(void (*hook)());

// Ends the run: what() is printed on standard output exactly as it stands and the exit status is 1.
class Fatal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    Fatal(const Fatal& other);
    Fatal& operator=(const Fatal&) = default;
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
[[noreturn]] void fatal(const char* fmt, ...) MF_PRINTF(1, 2);

// Runs a program's body and returns its exit status: the body's own, or 1 when it threw Fatal
// (reported first, unless it was already) or Interrupted (silent: an interruption that deserves a
// message was turned into Fatal where it happened).
int run_program(const std::function<int()>& body);

} // namespace mf
