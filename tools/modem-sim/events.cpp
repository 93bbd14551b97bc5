/*
 * Gathers events as bits in one atomic word, with an eventfd to wake a poll; repeats of a kind
 * before the next take merge into one.
 */
#include "events.h"

#include "stop.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mf::sim {

Events::Events() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Events::post(Kind kind)
{
    // The bit is set before the signal, so whoever the signal wakes finds it.
    pending_.fetch_or(kind);
    signal_eventfd(fd_.get());
}

unsigned Events::take()
{
    std::uint64_t count;
    // Emptied before the bits are taken: a post in between causes at worst a wake-up with nothing
    // to take, never a lost event.
    while (::read(fd_.get(), &count, sizeof count) > 0) {
    }
    return pending_.exchange(0);
}

} // namespace mf::sim
