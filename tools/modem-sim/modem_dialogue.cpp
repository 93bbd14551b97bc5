// The modem's AT dialogue: reading command lines, the answers, the faults of the dialogue. Update
// mode, which AT+UFWUPD enters, is in modem_update.cpp.
#include "clock.h"
#include "modem.h"
#include "session_log.h"
#include "xmodem.h"

#include <cctype>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace mf::sim {

namespace {

// Longest command line kept: bytes beyond it are dropped, and the shortened line is still handled
// at its line end.
constexpr std::size_t MAX_COMMAND = 4096;
constexpr int UNSOLICITED_PAUSE_MS = 1000;
constexpr std::uint64_t JUNK_STREAM = 7;

// Only `text` is folded to upper case, so `prefix` must be given in capitals: "ati9" matches
// "ATI", but nothing would match "ati".
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::string trimmed(const std::string &text)
{
    // A blank line has to return here, since substr() throws when it starts at npos.
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

} // namespace

// Options, report, stop, events and relay are kept as references and must outlive the modem.
Modem::Modem(int line_fd, const Options &options, Report &report, const Stop &stop, Events &events,
             LineRelay &relay, DeviceTree *sysfs)
    : fd_(line_fd), options_(options), report_(report), stop_(stop), events_(events), relay_(relay),
      sysfs_(sysfs), junk_rng_(options.seed, JUNK_STREAM)
{
}

// Waits for input, a stop request or the due time of the unsolicited line, and hands each
// completed line to command(). A partial line stays in `line_`, so a command may arrive over
// several reads.
void Modem::run()
{
    char buffer[4096];
    for (;;) {
        int timeout = -1;
        if (unsolicited_due_) {
            timeout = remaining_ms(*unsolicited_due_);
        }
        pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        ::poll(entries, 2, timeout);
        if (stop_.requested()) {
            return;
        }
        // An unsolicited line goes out after the pause, or before the next command is answered.
        if (unsolicited_due_ && (entries[0].revents != 0 || Clock::now() >= *unsolicited_due_)) {
            // Cleared before sending, so the line goes out once for each ATI that armed it.
            unsolicited_due_.reset();
            log_line("unsolicited: %s", loggable(*options_.unsolicited).c_str());
            send(*options_.unsolicited);
        }
        if (entries[0].revents == 0) {
            continue;
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // End of the line or a read error other than EINTR and EAGAIN: the main side is told and
        // the dialogue is over.
        if (n <= 0) {
            events_.post(Events::modem_ended);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            // Either character ends a line. With "ATI\r\n" the carriage return runs the command
            // and the line feed finds `line_` empty, so nothing runs twice.
            if (c == '\r' || c == '\n') {
                if (line_.empty()) {
                    continue;
                }
                const std::string line = std::move(line_);
                line_.clear();
                // `rest` is what follows the line end in this read, and points into `buffer`. For
                // "ATI\r\n", n is 5 and i is 3, which leaves 1 byte, the line feed.
                const Next next =
                    command(line, std::string_view(buffer + i + 1, static_cast<std::size_t>(n - i - 1)));
                if (next == Next::end) {
                    return;
                }
                // After a transfer, the remainder of this read dates from before it and must not
                // be taken for commands.
                if (next == Next::skip_rest) {
                    break;
                }
            } else if (c != '\0' && c != static_cast<char>(XMODEM_CANCEL) && line_.size() < MAX_COMMAND) {
                line_ += c;
            }
        }
    }
}

// Needs `restarted_at_` to be set. Every line is noted in the report, even one that stays
// unanswered.
Modem::After Modem::after_restart(const std::string &line)
{
    // The report shows each line as the log does, a space as \x20, so that spaces part the lines.
    std::string shown;
    for (const char c : loggable(line, std::string::npos)) {
        shown += c == ' ' ? std::string("\\x20") : std::string(1, c);
    }
    report_.update(
        [&](Report::Fields &f) { f.after_commands += (f.after_commands.empty() ? "" : " ") + shown; });
    const auto since = Clock::now() - *restarted_at_;
    if (options_.silent_after_restart || since < std::chrono::milliseconds(options_.at_ready_delay)) {
        log_line("host: %s (no answer: %s)", loggable(line).c_str(),
                 options_.silent_after_restart ? "--silent-after-restart" : "--at-ready-delay");
        return After::silent;
    }
    // Silence was checked first, so it wins where the two periods overlap: with a ready delay of
    // 500 ms and an error period of 2000 ms, the modem is silent until 500, answers ERROR until
    // 2000 and normally from then on. Both count from the restart.
    return since < std::chrono::milliseconds(options_.at_error_after_restart) ? After::error : After::answer;
}

Modem::Next Modem::command(const std::string &raw, std::string_view rest)
{
    const std::string line = trimmed(raw);
    const After after = restarted_at_ ? after_restart(line) : After::answer;
    if (after == After::silent) {
        return Next::more;
    }
    // The line is echoed untrimmed and through send(), so an echo is neither logged, split nor
    // counted as an answer.
    if (options_.echo) {
        send(raw + "\r");
    }
    log_line("host: %s", loggable(line).c_str());
    if (line == XMODEM_CANCEL_COMMAND) {
        return Next::more; // the host's cancel sequence: noted by the line, no answer
    }
    if (after == After::error) {
        answer("\r\nERROR\r\n");
        return Next::more;
    }
    if (starts_with_nocase(line, "ATI")) {
        // Checked before the answer is built, so the host gets no reply to the command at which
        // the line hangs up.
        if (options_.hangup == HangupPoint::ati) {
            hang_up("ATI");
            return Next::end;
        }
        // The new firmware's identification once it runs (the old one after a fallback).
        const std::string &identity =
            new_firmware_ && options_.on_ati_after ? *options_.on_ati_after : options_.on_ati;
        answer(maybe_junk(identity, "ATI"));
        if (options_.unsolicited) {
            unsolicited_due_ = Clock::now() + std::chrono::milliseconds(UNSOLICITED_PAUSE_MS);
        }
        set_phase("ati");
        return Next::more;
    }
    if (starts_with_nocase(line, "AT+ULSTFILE")) {
        if (options_.hangup == HangupPoint::listing) {
            hang_up("the listing");
            return Next::end;
        }
        answer(maybe_junk(options_.on_listing, "listing"));
        set_phase("listing");
        return Next::more;
    }
    if (starts_with_nocase(line, "AT+UFWUPD")) {
        if (options_.hangup == HangupPoint::update) {
            hang_up("the update command");
            return Next::end;
        }
        const auto equals = line.find('=');
        // Everything after the first "=", or empty without one.
        const std::string checksum = equals == std::string::npos ? std::string() : line.substr(equals + 1);
        report_.update([&](Report::Fields &f) {
            f.checksum = checksum;
            f.phase = "update";
        });
        const std::string reply = maybe_junk(options_.on_update, "update command");
        answer(reply);
        // The reply actually sent decides: a custom one without "ONGOING", or junk in its place,
        // leaves the modem in the dialogue.
        if (reply.find("ONGOING") == std::string::npos) {
            return Next::more;
        }
        // Must come before transfer(), which starts the receiver on the same descriptor.
        swallow_line_feed(rest);
        return transfer(checksum) ? Next::skip_rest : Next::end;
    }
    // Exactly "AT" in either case; a longer unknown command such as "ATX" gets ERROR.
    if (starts_with_nocase(line, "AT") && line.size() == 2) {
        answer("\r\nOK\r\n");
        return Next::more;
    }
    answer("\r\nERROR\r\n");
    return Next::more;
}

bool Modem::send(std::string_view bytes)
{
    // Everything the dialogue writes has to be counted here, because the relay's
    // wait_answers_out() compares against this count.
    relay_.count_modem_bytes(bytes.size());
    return write_fully(fd_, bytes.data(), bytes.size(), stop_);
}

// Returns false when a stop request or a failed write cuts the answer short.
bool Modem::answer(std::string_view text)
{
    if (text.empty()) {
        return true; // silence
    }
    log_line("modem: %s", loggable(text).c_str());
    if (restarted_at_) {
        report_.update([](Report::Fields &f) { ++f.after_answered; });
    }
    if (options_.split_bytes == 0) {
        return send(text);
    }
    // With 4 split bytes, "\r\nOK\r\n" goes out as "\r\nOK" and, after the pause, "\r\n"; substr()
    // shortens the last piece.
    for (std::size_t offset = 0; offset < text.size(); offset += options_.split_bytes) {
        if (offset > 0 && !stop_.sleep_ms(options_.split_ms)) {
            return false;
        }
        if (!send(text.substr(offset, options_.split_bytes))) {
            return false;
        }
    }
    return true;
}

// Returns either `text` or junk, and counts the fault, so the caller must send the result. The
// junk has at least one byte, as answer() would turn an empty string into silence.
std::string Modem::maybe_junk(const std::string &text, const char *what)
{
    if (!junk_rng_.chance(options_.junk_rate)) {
        return text;
    }
    // Random bytes without an "O", so that neither "OK" nor "ONGOING" can occur in them.
    std::string junk(1 + junk_rng_.below(200), '\0');
    for (char &c : junk) {
        do {
            c = static_cast<char>(junk_rng_.below(256));
        } while (c == 'O');
    }
    ++report_.faults_injected;
    log_line("fault: junk instead of the answer to the %s", what);
    return junk;
}

// The relay is marked before the event is posted, so whoever reacts to it finds the line already
// cut. Callers must then end the dialogue.
void Modem::hang_up(const char *where)
{
    ++report_.faults_injected;
    log_line("fault: hanging up the line at %s", where);
    relay_.hang_up();
    events_.post(Events::hangup);
}

void Modem::set_phase(const char *phase)
{
    report_.update([&](Report::Fields &f) { f.phase = phase; });
}

} // namespace mf::sim
