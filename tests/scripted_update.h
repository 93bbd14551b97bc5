// A modem script for end-to-end runs of the updater: the AT dialogue, update mode and an XMODEM
// receiver that acknowledges every block, with switches to fall silent at a chosen point.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

#include "core_support.h"

namespace mf::testing {

constexpr const char* SCRIPTED_IDENTIFICATION = "\r\nu-blox LARA-R6 scripted\r\n\r\nOK\r\n";

struct UpdateScript {
    enum class Silence { none, identification, update_command, verdict };

    Silence silent_at = Silence::none; // from here on the modem answers nothing
    int ack_delay_ms = 0;              // pause before each ACK
    std::string identification = SCRIPTED_IDENTIFICATION;

    // Written by the script, read by the test.
    std::atomic<int> stage{0};  // 1 identification asked, 2 update command seen, 3 EOT acknowledged
    std::atomic<int> blocks{0}; // blocks acknowledged

    // Waits until `value` reaches `at_least`; false after `timeout_ms`.
    static bool wait_for(const std::atomic<int>& value, int at_least, int timeout_ms)
    {
        const auto start = Clock::now();
        while (value.load() < at_least) {
            if (ms_since(start) > timeout_ms) {
                return false;
            }
            Peer::pause(5);
        }
        return true;
    }

    void operator()(Peer& peer)
    {
        peer.expect("ATI\r\n");
        stage = 1;
        if (silent_at == Silence::identification) {
            return;
        }
        peer.send(identification);
        peer.expect("AT+ULSTFILE=1,\"RAMDUMP\"\r\n");
        peer.send("\r\n+ULSTFILE: 1,\"RAMDUMP\",0\r\n\r\nOK\r\n");
        peer.expect("AT+UFWUPD=");
        peer.read_bytes(32);
        peer.expect("\r\n");
        stage = 2;
        if (silent_at == Silence::update_command) {
            return;
        }
        peer.send("\r\nONGOING\r\n");
        // The tool discards input after "ONGOING": ask again until the first block comes.
        std::string header;
        for (int request = 0; header.empty(); ++request) {
            Peer::pause(request == 0 ? 100 : 0);
            peer.send("C");
            try {
                header = peer.read_bytes(1, 1000);
            } catch (const std::runtime_error&) {
                if (request == 20) {
                    throw;
                }
            }
        }
        for (;; header = peer.read_bytes(1)) {
            if (header[0] == 1 || header[0] == 2) {
                peer.read_bytes(header[0] == 1 ? 132 : 1028);
                Peer::pause(ack_delay_ms);
                peer.send("\x06");
                ++blocks;
            } else if (header[0] == 4) {
                peer.send("\x06");
                stage = 3;
                break;
            } else {
                return; // not a block: the tool has given up (the cancel sequence follows)
            }
        }
        if (silent_at == Silence::verdict) {
            return;
        }
        peer.send("\r\nOK\r\n");
    }
};

} // namespace mf::testing
