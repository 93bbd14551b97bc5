// The AT dialogue with the modem: identification, the cache check, the update command with the
// image's transfer, and the modem's verdict.
#pragma once

#include "xmodem.h"

#include <cstddef>
#include <string>

namespace mf {

constexpr int AT_RESPONSE_TIMEOUT = 5000;     // ms of silence allowed within an AT answer
constexpr int UPDATE_VERDICT_TIMEOUT = 10000; // ms of silence allowed before the final "OK"
// ms for a whole AT answer (identification, listing, update start), however it trickles in: in
// update mode a modem sends "C" every few seconds, which would keep every silence short.
constexpr int AT_ANSWER_LIMIT = 60000;
constexpr std::size_t RESPONSE_BUFFER_SIZE = 1024;

// The dialogue's time limits (ms) and the transfer's options. The defaults are the modem's; tests
// pass shorter ones.
struct DialogueOptions {
    int at_timeout = AT_RESPONSE_TIMEOUT;
    int at_answer_limit = AT_ANSWER_LIMIT;
    int verdict_timeout = UPDATE_VERDICT_TIMEOUT;
    XmodemOptions xmodem;
};

// Each throws Fatal with its message when the answer is not the expected one.
// `timeout` bounds each silence within an answer, `answer_limit` the whole answer (ms); the answer is
// searched as bytes, NULs included.
void assert_device_matches_any_target(int fd, const std::string &targets, int timeout = AT_RESPONSE_TIMEOUT,
                                      int answer_limit = AT_ANSWER_LIMIT);
void check_cache_partition(int serial_fd, int timeout = AT_RESPONSE_TIMEOUT,
                           int answer_limit = AT_ANSWER_LIMIT);
void start_update_and_transmit_firmware(int serial_fd, int firmware_fd, const char *checksum,
                                        const DialogueOptions &options = {});

} // namespace mf
