// The AT dialogue with the modem: identification, the cache check, the update command with the
// image's transfer, and the modem's verdict.
#include "dialogue.h"

#include "messages.h"
#include "package.h"
#include "signals.h"
#include "status.h"
#include "text.h"
#include "tty.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace mf {

namespace {

// Whether `text` holds nothing but whitespace ("C" locale).
bool is_blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// A failed write shows as a missing answer.
void write_text(int fd, std::string_view text)
{
    write_to_line(fd, text);
}

// The verdict that the line `line` (without its end) gives, when it is a final result code.
std::optional<Verdict> final_result_code(std::string_view line)
{
    if (line == "OK") {
        return Verdict::accepted;
    }
    if (line == "ERROR" || line.starts_with("+CME ERROR:")) {
        return Verdict::refused;
    }
    return std::nullopt;
}

// The first line of `answer` that is a final result code, with its verdict; nothing while none
// has come. A line ends with CR or LF; with `whole`, the answer is all there is, and a last line
// without its end counts too.
std::optional<std::pair<Verdict, std::string_view>> final_result(std::string_view answer, bool whole)
{
    while (!answer.empty()) {
        const auto end = answer.find_first_of("\r\n");
        if (end == std::string_view::npos && !whole) {
            break;
        }
        const std::string_view line = answer.substr(0, end);
        if (const auto verdict = final_result_code(line)) {
            return std::pair(*verdict, line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        answer.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Waits for the modem's verdict on the image it received: the first line of its answer that is a
// final result code ends the wait at once ("+UFWUPD: BROKEN" then "ERROR" holds an "OK" in
// "BROKEN", and is a refusal); other lines before it do not. Without one, the wait ends after a
// silence of `timeout` ms, a hang-up or a full buffer, and then a last line without its end
// counts too; `answer_limit` bounds the whole wait: a modem back in its receiver keeps asking for
// a transfer with "C" every few seconds. `code` gets the line that decided (empty when lost).
Verdict wait_for_verdict(int serial_fd, int timeout, int answer_limit, std::string &code)
{
    char buffer[RESPONSE_BUFFER_SIZE];
    std::size_t received = 0;
    const bool complete = read_until(
        serial_fd, [](std::string_view answer) { return final_result(answer, false).has_value(); }, buffer,
        sizeof buffer, timeout, answer_limit, &received);
    const auto result = final_result(std::string_view(buffer, received), !complete);
    if (!result) {
        return Verdict::lost;
    }
    code = result->second;
    return result->first;
}

} // namespace

void assert_device_matches_any_target(int fd, const std::string &targets, int timeout, int answer_limit)
{
    status().phase(Phase::identify);
    ::tcflush(fd, TCIOFLUSH);
    write_text(fd, "ATI\r\n");
    char modem_info[RESPONSE_BUFFER_SIZE];
    std::size_t received = 0;
    if (!read_until(fd, "OK", modem_info, sizeof modem_info, timeout, answer_limit, &received)) {
        fatal("Could not get modem information\n");
    }
    const std::string_view answer(modem_info, received); // NUL bytes included
    // Targets are lines. A line that is empty or holds only blanks (the lone CR of an empty line
    // in a CRLF file, a stray space) is no target: it would occur in every answer. Other lines are
    // compared as they stand, a trailing CR included.
    std::string_view rest(targets);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view target = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!is_blank(target) && answer.find(target) != std::string_view::npos) {
            return;
        }
    }
    fatal("This modem does not match any of the specified targets\n");
}

void check_cache_partition(int serial_fd, int timeout, int answer_limit)
{
    status().phase(Phase::check);
    write_text(serial_fd, "AT+ULSTFILE=1,\"RAMDUMP\"\r\n");
    char buffer[RESPONSE_BUFFER_SIZE];
    std::size_t received = 0;
    if (!read_until(serial_fd, "OK\r\n", buffer, sizeof buffer, timeout, answer_limit, &received)) {
        fatal("Could not check modem\n");
    }
    ::tcflush(serial_fd, TCIFLUSH);
    const std::string_view answer(buffer, received); // NUL bytes included
    if (answer.find("+ULSTFILE:") == std::string_view::npos ||
        answer.find("+ULSTFILE: 0") != std::string_view::npos) {
        fatal("Modem check failed, update not possible\n");
    }
}

void start_update_and_transmit_firmware(int serial_fd, int firmware_fd, const char *checksum,
                                        const DialogueOptions &options)
{
    try {
        status().phase(Phase::update_mode);
        write_text(serial_fd, "AT+UFWUPD=");
        write_text(serial_fd, std::string_view(checksum, CHECKSUM_LENGTH));
        write_text(serial_fd, "\r\n");
        char buffer[RESPONSE_BUFFER_SIZE];
        if (!read_until(serial_fd, "ONGOING\r\n", buffer, sizeof buffer, options.at_timeout,
                        options.at_answer_limit)) {
            fatal("Could not start firmware update on modem\n");
        }
        ::tcflush(serial_fd, TCIFLUSH);
        say("Start transmission of firmware file. This will take some time.\n");
        status().phase(Phase::transfer);
        if (!xmodem_transmit(serial_fd, firmware_fd, options.xmodem)) {
            xmodem_cancel(serial_fd, options.xmodem);
            fatal("Error in xmodem transmission\n");
        }
        say("Firmware transmission successfull.\n");
        status().phase(Phase::verdict);
        std::string code;
        const Verdict verdict =
            wait_for_verdict(serial_fd, options.verdict_timeout, options.at_answer_limit, code);
        if (verdict != Verdict::accepted) {
            xmodem_cancel(serial_fd, options.xmodem);
            if (verdict == Verdict::refused) {
                // The modem checked the whole image before it answered: it runs its old firmware.
                status().set_outcome(Outcome::refused);
                say("The modem refused the image: %s\n", printable(code).c_str());
            }
            throw VerdictFailure(verdict, "Firmware update failed on modem\n");
        }
        status().set_outcome(Outcome::accepted);
    } catch (const Interrupted &interrupted) {
        // The modem may be in update mode: leave it clean before ending.
        xmodem_cancel(serial_fd, options.xmodem);
        fatal("Update interrupted by %s; the update was cancelled on the modem.\n",
              signal_name(interrupted.signal()).c_str());
    }
}

} // namespace mf
