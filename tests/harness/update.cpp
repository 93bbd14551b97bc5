/*
 * Fills in the short time limits and the modem-side receiver settings for in-process update tests,
 * and opens the file that the receiver writes to.
 */
#include "harness/update.h"

#include <chrono>
#include <fcntl.h>

namespace mf::testing {

FlasherOptions fast_options()
{
    FlasherOptions options;
    options.at_timeout = 300;
    options.verdict_timeout = 300;
    options.xmodem.start_timeout = 2000;
    options.xmodem.ack_timeout = 500;
    options.xmodem.eot_timeout = 500;
    options.xmodem.cancel_pause = 1;
    options.restart.tick = std::chrono::milliseconds(10);
    options.at_retry_interval = 100;
    options.confirm_answer_limit = 1500;
    return options;
}

XmodemOptions receiver_options()
{
    XmodemOptions options;
    options.request_interval = 100;
    options.request_limit = 30;
    options.read_timeout = 1000;
    return options;
}

Fd Received::open_received(const TempDir &dir)
{
    // O_TRUNC starts the file empty. The path comes from dir, so Received must declare dir before
    // fd.
    return Fd(::open((dir / "received").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

} // namespace mf::testing
