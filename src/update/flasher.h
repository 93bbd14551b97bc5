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
// Returns when it ran to its end; every failure throws Fatal: a VerdictFailure (dialogue.h) when the
// modem's verdict on the image was not "OK", telling a refused image from a lost verdict.
void flasher(const char *device, const char *mountpoint, const FlasherOptions &options = {});

} // namespace mf
