/*
 * Plays a modem to the updater over a Peer: it identifies itself, takes the update command,
 * receives the image in XMODEM blocks and gives the verdict. Progress goes into two atomic
 * counters, which a test can watch through wait_for() while the script runs.
 */
#include "harness/scripted_update.h"

#include "harness/update.h"

#include <stdexcept>

namespace mf::testing {

bool UpdateScript::wait_for(const std::atomic<int> &value, int at_least, int timeout_ms)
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

void UpdateScript::operator()(Peer &peer)
{
    peer.expect(ATI);
    // Set before the silence check, so that a test can wait for this stage even when the modem
    // stops answering here.
    stage = 1;
    if (silent_at == Silence::identification) {
        return;
    }
    peer.send(identification);
    peer.expect(LISTING);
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
        } catch (const std::runtime_error &) {
            // Requests count from 0, so the 21st one without an answer ends the script with the
            // exception.
            if (request == 20) {
                throw;
            }
        }
    }
    for (;; header = peer.read_bytes(1)) {
        if (header[0] == 1 || header[0] == 2) {
            // What follows the header byte is block number, its complement, data and a two-byte
            // CRC: 2 + 128 + 2 = 132, or 2 + 1024 + 2 = 1028.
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

} // namespace mf::testing
