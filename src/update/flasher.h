// The update sequence, from the package to the modem's restart.
#pragma once

#include "dialogue.h"
#include "restart.h"

namespace mf {

// The update's time limits and seams: the dialogue's and the restart watch's. The binary uses the
// defaults.
struct FlasherOptions : DialogueOptions {
    RestartOptions restart;
};

// Runs the update sequence for the tty at `device` with the package in `mountpoint`.
// Returns when it ran to its end; every failure throws Fatal.
void flasher(const char *device, const char *mountpoint, const FlasherOptions &options = {});

} // namespace mf
