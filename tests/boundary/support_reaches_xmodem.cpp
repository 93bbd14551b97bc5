// Built by the boundary test and expected to fail: support sees no other part of the project.
#include "xmodem.h"
