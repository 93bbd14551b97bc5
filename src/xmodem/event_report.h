// How the sender and the receiver tell their caller what happens (not part of the module's
// interface).
#pragma once

#include "xmodem.h"

namespace mf {

// Hands `event` to the caller's on_event, if it has one.
inline void report(const XmodemOptions &options, const XmodemEvent &event)
{
    if (options.on_event) {
        options.on_event(event);
    }
}

// Reports the failure `result` and returns it.
inline XmodemResult failure(const XmodemOptions &options, XmodemResult result)
{
    report(options, {.kind = XmodemEventKind::failed, .result = result});
    return result;
}

} // namespace mf
