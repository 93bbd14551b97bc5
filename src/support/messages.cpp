#include "messages.h"

#include <cstdarg>
#include <cstdio>

#include "signals.h"

namespace mf {

namespace {
void (*before_say)() = nullptr;
} // namespace

void set_before_say(void (*hook)()) { before_say = hook; }

void say(const char* fmt, ...)
{
    if (before_say != nullptr) {
        before_say();
    }
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::fflush(stdout);
}

namespace {
// The Fatal in flight whose message is out. One failure ends a run, and the object forgets
// itself when it is destroyed, so a later Fatal at the same address is not taken for it.
const Fatal* reported_fatal = nullptr;
} // namespace

// A copy of a reported Fatal (thrown on after its message went out) counts as reported.
Fatal::Fatal(const Fatal& other) : std::runtime_error(other)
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
    std::fputs(what(), stdout);
    std::fflush(stdout);
}

void fatal(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = vformat_str(fmt, args);
    va_end(args);
    throw Fatal(text);
}

int run_program(const std::function<int()>& body)
{
    try {
        return body();
    } catch (const Fatal& failure) {
        failure.report();
        return 1;
    } catch (const Interrupted&) {
        return 1;
    }
}

} // namespace mf
