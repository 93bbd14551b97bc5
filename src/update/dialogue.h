// The AT dialogue with the modem: identification, the cache check, the update command with the
// image's transfer, and the modem's verdict.
#pragma once

#include "messages.h"
#include "xmodem.h"

#include <cstddef>
#include <string>

namespace mf {

constexpr int AT_RESPONSE_TIMEOUT = 5000;     // ms of silence allowed within an AT answer
constexpr int UPDATE_VERDICT_TIMEOUT = 10000; // ms of silence allowed before the verdict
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

// How the wait for the modem's verdict on the image ended. The first line of its answer that is a
// final result code decides: "OK", "ERROR" or "+CME ERROR:" followed by anything.
enum class Verdict {
    accepted, // "OK": the modem takes the image and restarts
    refused,  // "ERROR" or "+CME ERROR: ...": the modem keeps its previous firmware
    lost,     // no final result code (silence, hang-up, the answer limit, a full buffer): whether
              // the modem took the image is unknown
};

// The Fatal ("Firmware update failed on modem") that start_update_and_transmit_firmware throws
// when the verdict is not "OK", after the cancel sequence: verdict() tells a refused image from a
// lost verdict. Caught as Fatal it is any other failure.
class VerdictFailure : public Fatal {
  public:
    VerdictFailure(Verdict verdict, const std::string &message) : Fatal(message), verdict_(verdict) {}
    Verdict verdict() const { return verdict_; }

  private:
    Verdict verdict_;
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
