// The AT dialogue with the modem: identification, the cache check, the update command with the
// image's transfer, and the modem's verdict.
#pragma once

#include "messages.h"
#include "xmodem.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mf {

constexpr int AT_RESPONSE_TIMEOUT = 5000;     // ms of silence allowed within an AT answer
constexpr int UPDATE_VERDICT_TIMEOUT = 10000; // ms of silence allowed before the verdict
// ms for a whole AT answer (identification, listing, update start), however it trickles in: in
// update mode a modem sends "C" every few seconds, which would keep every silence short.
constexpr int AT_ANSWER_LIMIT = 60000;
constexpr std::size_t RESPONSE_BUFFER_SIZE = 1024;
// After its restart a modem's AT port is often silent, or answers ERROR, for seconds: "AT" is
// sent once every AT_RETRY_INTERVAL ms until it answers OK, for CONFIRM_ANSWER_LIMIT ms in all.
constexpr int AT_RETRY_INTERVAL = 1000;
constexpr int CONFIRM_ANSWER_LIMIT = 60000;

// The dialogue's time limits (ms) and the transfer's options. The defaults are the modem's; tests
// pass shorter ones.
struct DialogueOptions {
    int at_timeout = AT_RESPONSE_TIMEOUT;
    int at_answer_limit = AT_ANSWER_LIMIT;
    int verdict_timeout = UPDATE_VERDICT_TIMEOUT;
    int at_retry_interval = AT_RETRY_INTERVAL;
    int confirm_answer_limit = CONFIRM_ANSWER_LIMIT;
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
// searched as bytes, NULs included. The first returns the modem's answer to ATI (NULs included).
std::string assert_device_matches_any_target(int fd, const std::string &targets,
                                             int timeout = AT_RESPONSE_TIMEOUT,
                                             int answer_limit = AT_ANSWER_LIMIT);
void check_cache_partition(int serial_fd, int timeout = AT_RESPONSE_TIMEOUT,
                           int answer_limit = AT_ANSWER_LIMIT);
void start_update_and_transmit_firmware(int serial_fd, int firmware_fd, const char *checksum,
                                        const DialogueOptions &options = {});

// After the modem's restart: sends "AT" once every `interval` ms until a line of the answer is
// exactly "OK", up to `deadline`. True when the modem answered so; throws Interrupted on a
// termination signal.
bool wait_for_at_ok(int fd, std::chrono::steady_clock::time_point deadline, int interval = AT_RETRY_INTERVAL);

// Sends ATI and returns what came until a line "OK" or "ERROR" after an information line, a
// silence of `timeout` ms, `answer_limit` ms in all or a full buffer ("" when nothing came). A
// result code before any information line is a late answer to an earlier "AT" and does not end it.
std::string ask_identification(int fd, int timeout = AT_RESPONSE_TIMEOUT, int answer_limit = AT_ANSWER_LIMIT);

// The information lines of an answer: its lines (ended by CR or LF) without the empty ones, the
// echoes of the commands ("AT", "ATI") and the result codes ("OK", "ERROR").
std::vector<std::string_view> information_lines(std::string_view answer);

// Whether the answer shows `version`: it occurs in one of its information lines with the line's
// start or a blank (space, tab) before it and the line's end or a blank after it ("1.2" is not
// shown by "1.23").
bool answer_shows_version(std::string_view answer, std::string_view version);

// The answer as a message shows it: its information lines (all its non-empty lines when it has
// none), each with printable() (text.h), joined by " | ".
std::string shown_answer(std::string_view answer);

} // namespace mf
