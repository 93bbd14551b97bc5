// A modem script for end-to-end runs of the updater: the AT dialogue, update mode and an XMODEM
// receiver that acknowledges every block, with switches to fall silent at a chosen point.
#pragma once

#include "harness/peer.h"

#include <atomic>
#include <string>

namespace mf::testing {

constexpr const char *SCRIPTED_IDENTIFICATION = "\r\nSimCell SIM-4G scripted\r\n\r\nOK\r\n";

struct UpdateScript {
    enum class Silence { none, identification, update_command, verdict };

    Silence silent_at = Silence::none; // from here on the modem answers nothing
    int ack_delay_ms = 0;              // pause before each ACK
    std::string identification = SCRIPTED_IDENTIFICATION;

    // Written by the script, read by the test.
    std::atomic<int> stage{0};  // 1 identification asked, 2 update command seen, 3 EOT acknowledged
    std::atomic<int> blocks{0}; // blocks acknowledged

    // Waits until `value` reaches `at_least`; false after `timeout_ms`.
    static bool wait_for(const std::atomic<int> &value, int at_least, int timeout_ms);

    // The modem's script, for a Peer.
    void operator()(Peer &peer);
};

} // namespace mf::testing
