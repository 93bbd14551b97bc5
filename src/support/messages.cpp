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

void Fatal::report() const
{
    if (reported_) {
        return;
    }
    reported_ = true;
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
