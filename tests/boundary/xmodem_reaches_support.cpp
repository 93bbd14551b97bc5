// Built by the boundary test and expected to succeed: the allowed direction, so that the two
// refusals beside it fail for the boundary and not for a broken build.
#include "fd.h"
#include "tty.h"
#include "xmodem.h"

int boundary_allowed_direction()
{
    return mf::XMODEM_PAD;
}
