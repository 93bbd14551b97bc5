// The AT dialogue with the modem: identification, the cache check, the update command with the
// image's transfer, and the modem's verdict.
#include "dialogue.h"

#include "clock.h"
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

// Whether `answer` holds a line (ended by CR or LF) that is exactly "OK".
bool has_ok_line(std::string_view answer)
{
    for (std::size_t at = answer.find("OK"); at != std::string_view::npos; at = answer.find("OK", at + 1)) {
        const bool starts = at == 0 || answer[at - 1] == '\r' || answer[at - 1] == '\n';
        const bool ends = at + 2 < answer.size() && (answer[at + 2] == '\r' || answer[at + 2] == '\n');
        if (starts && ends) {
            return true;
        }
    }
    return false;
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

// Whether a line (without its end) is information: not empty, no echo of the commands sent
// before it ("AT" after the restart, "ATI") and no result code ("OK", "ERROR").
bool is_information(std::string_view line)
{
    return !line.empty() && line != "AT" && line != "ATI" && line != "OK" && line != "ERROR";
}

// Whether `answer` to ATI is complete: a line that is a final result code comes after an
// information line (lines ended by CR or LF).
bool identification_complete(std::string_view answer)
{
    bool informed = false;
    for (auto end = answer.find_first_of("\r\n"); end != std::string_view::npos;
         end = answer.find_first_of("\r\n")) {
        const std::string_view line = answer.substr(0, end);
        if (final_result_code(line)) {
            if (informed) {
                return true;
            }
        } else if (is_information(line)) {
            informed = true;
        }
        answer.remove_prefix(end + 1);
    }
    return false;
}

// The transfer's options with what it reports printed as it happens (the XMODEM module prints
// nothing itself), each event then passed on to the caller's own on_event.
XmodemOptions printing_events(const XmodemOptions &options)
{
    XmodemOptions printing = options;
    printing.on_event = [next = options.on_event](const XmodemEvent &event) {
        if (const std::string text = xmodem_message(event); !text.empty()) {
            say("%s", text.c_str());
        }
        if (next) {
            next(event);
        }
    };
    return printing;
}

} // namespace

std::string assert_device_matches_any_target(int fd, const std::string &targets, int timeout,
                                             int answer_limit)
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
            return std::string(answer);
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
        if (!xmodem_transmit(serial_fd, firmware_fd, printing_events(options.xmodem))) {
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

bool wait_for_at_ok(int fd, std::chrono::steady_clock::time_point deadline, int interval)
{
    while (remaining_ms(deadline) > 0) {
        const auto next =
            std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(interval), deadline);
        // A booting modem may hold its output back (CTS low): the write waits at most for this
        // round, a termination signal ends the wait for its answer.
        write_to_line(fd, "AT\r\n", next);
        char buffer[RESPONSE_BUFFER_SIZE];
        const int left = remaining_ms(next);
        if (left > 0 && read_until(fd, has_ok_line, buffer, sizeof buffer, left, left)) {
            return true;
        }
        // ERROR, silence, noise, or a line that hung up: the next "AT" in the next round.
        sleep_ms(remaining_ms(next));
    }
    return false;
}

std::string ask_identification(int fd, int timeout, int answer_limit)
{
    // Left-overs (an answer to an earlier "AT" that came late) would end the answer too early.
    ::tcflush(fd, TCIFLUSH);
    write_to_line(fd, "ATI\r\n",
                  std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout, 0)));
    char buffer[RESPONSE_BUFFER_SIZE];
    std::size_t received = 0;
    // The answer to an "AT" sent again while the modem was slow to answer the first can still be
    // on its way after the flush: a result code before any information line is that answer, not
    // the end of this one.
    read_until(fd, identification_complete, buffer, sizeof buffer, timeout, answer_limit, &received);
    return std::string(buffer, received);
}

std::vector<std::string_view> information_lines(std::string_view answer)
{
    std::vector<std::string_view> lines;
    while (!answer.empty()) {
        const auto end = answer.find_first_of("\r\n");
        const std::string_view line = answer.substr(0, end);
        if (is_information(line)) {
            lines.push_back(line);
        }
        answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
    }
    return lines;
}

bool answer_shows_version(std::string_view answer, std::string_view version)
{
    if (version.empty()) {
        return false;
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (const std::string_view line : information_lines(answer)) {
        for (auto at = line.find(version); at != std::string_view::npos; at = line.find(version, at + 1)) {
            const std::size_t after = at + version.size();
            if ((at == 0 || blank(line[at - 1])) && (after == line.size() || blank(line[after]))) {
                return true;
            }
        }
    }
    return false;
}

std::string shown_answer(std::string_view answer)
{
    std::vector<std::string_view> lines = information_lines(answer);
    if (lines.empty()) {
        for (std::string_view rest = answer; !rest.empty();) {
            const auto end = rest.find_first_of("\r\n");
            if (end != 0) {
                lines.push_back(rest.substr(0, end));
            }
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }
    std::string shown;
    for (const std::string_view line : lines) {
        shown += (shown.empty() ? "" : " | ") + printable(line);
    }
    return shown;
}

} // namespace mf
