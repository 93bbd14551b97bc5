// Built by the boundary test and expected to fail: the XMODEM part sees support only, so the
// update tool's header cannot be found from it.
#include "flasher.h"
