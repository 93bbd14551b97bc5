/*
 * Plays the modem's end of a pseudo-terminal through a firmware update. run() gathers bytes into
 * lines and hands each to command(), which answers it and, after an ONGOING reply, calls
 * transfer() to receive the image by XMODEM; a verdict containing OK leads on to restart().
 * Results travel back up: Next::end, or false from transfer() or restart(), makes run() return.
 * Progress goes into the shared Report, while Events and LineRelay are told of restarts, hang-ups
 * and the bounds of a transfer. run() and the two draining loops poll stop_ beside the line, so a
 * stop request ends them.
 */
#include "sim_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "image_check.h"
#include "strhelper.h"
#include "xmodem.h"

namespace mf::sim {

namespace {

constexpr std::size_t MAX_COMMAND = 4096;
constexpr int UNSOLICITED_PAUSE_MS = 1000;
constexpr int RECEIVER_START_PAUSE_MS = 50;
// Fixed second argument beside the seed, so the same --seed builds junk_rng_ from the same inputs
// in each run.
constexpr std::uint64_t JUNK_STREAM = 7;

// Only text is upper-cased, so prefix has to be given in capitals: "ati9" matches "ATI", but a
// prefix of "ati" would not match even "ati".
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The cast keeps bytes above 127 from reaching std::toupper as negative values, for which
        // its behaviour is undefined.
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// For " ATI " begin is 1 and the last position kept is 3, so 3 characters are copied. Text of
// blanks and tabs alone gives an empty string.
std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The size comes from seeking to the end, and pread takes explicit offsets, so the file position
// left behind does not matter. An empty file or a failed seek gives an empty vector.
std::vector<std::uint8_t> read_all(int fd)
{
    std::vector<std::uint8_t> data;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        return data;
    }
    data.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A read that fails or ends early leaves the tail unfilled; cutting to done keeps those zero
    // bytes out of the checksum match and the saved file.
    data.resize(done);
    return data;
}

} // namespace

Modem::Modem(int line_fd, const Options& options, Report& report, const Stop& stop, Events& events,
             LineRelay& relay, SysfsDevice* sysfs)
    : fd_(line_fd), options_(options), report_(report), stop_(stop), events_(events), relay_(relay),
      sysfs_(sysfs), junk_rng_(options.seed, JUNK_STREAM)
{
}

void Modem::run()
{
    char buffer[4096];
    for (;;) {
        int timeout = -1;
        if (unsolicited_due_) {
            // Rounded up, so that poll does not return just before the due time: 0.4 ms left
            // becomes 1, where 0 would make the loop spin until the time came.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*unsolicited_due_ - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        ::poll(entries, 2, timeout);
        if (stop_.requested()) {
            return;
        }
        // An unsolicited line goes out after the pause, or before the next command is answered.
        if (unsolicited_due_ && (entries[0].revents != 0 || Clock::now() >= *unsolicited_due_)) {
            // Cleared before sending, so one ATI brings the text at most once. The option can be
            // dereferenced because command() sets the due time only when it has a value.
            unsolicited_due_.reset();
            log_line("unsolicited: %s", printable(*options_.unsolicited).c_str());
            send(*options_.unsolicited);
        }
        if (entries[0].revents == 0) {
            continue;
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // End of file or any other read error ends the modem and posts the event; a return for a
        // stop request posts nothing.
        if (n <= 0) {
            events_.post(Events::modem_ended);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\r' || c == '\n') {
                // "ATI\r\n" is complete at the carriage return; the line feed then finds line_
                // empty and is skipped instead of counting as a second command.
                if (line_.empty()) {
                    continue;
                }
                const std::string line = std::move(line_);
                // A moved-from string has an unspecified value, so it is cleared before the next
                // command is gathered in it.
                line_.clear();
                const Next next =
                    command(line, std::string_view(buffer + i + 1, static_cast<std::size_t>(n - i - 1)));
                if (next == Next::end) {
                    return;
                }
                // The remaining bytes of this read arrived before the transfer took over the line;
                // without the break they would be parsed as commands after it.
                if (next == Next::skip_rest) {
                    break;
                }
            } else if (c != '\0' && c != static_cast<char>(XMODEM_CANCEL) && line_.size() < MAX_COMMAND) {
                // NUL and XMODEM cancel bytes are kept out of a command. Past 4096 characters the
                // surplus is dropped, and the shortened command still runs at its line end.
                line_ += c;
            }
        }
    }
}

// Prefixes decide, so "ATI9" is handled as ATI, while a bare "AT" must also match in length;
// "AT+X" therefore falls through to ERROR.
Modem::Next Modem::command(const std::string& raw, std::string_view rest)
{
    const std::string line = trimmed(raw);
    if (options_.echo) {
        send(raw + "\r");
    }
    log_line("host: %s", printable(line).c_str());
    if (line == "CANCEL") {
        return Next::more; // the host's cancel sequence: noted by the line, no answer
    }
    if (starts_with_nocase(line, "ATI")) {
        if (options_.hangup == HangupPoint::ati) {
            hang_up("ATI");
            return Next::end;
        }
        answer(maybe_junk(options_.on_ati, "ATI"));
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
        // Everything behind the first '=' is the checksum, so "AT+UFWUPD=ab" gives "ab". Without
        // an '=' it stays empty and is still passed on to match_image().
        const std::string checksum = equals == std::string::npos ? std::string() : line.substr(equals + 1);
        report_.update([&](Report::Fields& f) {
            f.checksum = checksum;
            f.phase = "update";
        });
        const std::string reply = maybe_junk(options_.on_update, "update command");
        answer(reply);
        // The reply as sent decides, not the option: junk holds no "O" and so cannot start a
        // transfer, and neither can a custom answer without ONGOING.
        if (reply.find("ONGOING") == std::string::npos) {
            return Next::more;
        }
        swallow_line_feed(rest);
        return transfer(checksum) ? Next::skip_rest : Next::end;
    }
    if (starts_with_nocase(line, "AT") && line.size() == 2) {
        answer("\r\nOK\r\n");
        return Next::more;
    }
    answer("\r\nERROR\r\n");
    return Next::more;
}

bool Modem::send(std::string_view bytes)
{
    // Counted before the write, so that bytes sent here are in the relay's count before the host
    // can read them.
    relay_.count_modem_bytes(bytes.size());
    return write_fully(fd_, bytes.data(), bytes.size(), stop_);
}

bool Modem::answer(std::string_view text)
{
    if (text.empty()) {
        return true; // silence
    }
    log_line("modem: %s", printable(text).c_str());
    if (options_.split_bytes == 0) {
        return send(text);
    }
    // With --split 4:100 the 6 bytes "\r\nOK\r\n" leave as 4 and 2 with one pause between them;
    // substr shortens the last piece by itself.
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

std::string Modem::maybe_junk(const std::string& text, const char* what)
{
    // An empty answer, meant as silence, can be replaced too. The junk has at least one byte,
    // because answer() would send nothing for an empty string.
    if (!junk_rng_.chance(options_.junk_rate)) {
        return text;
    }
    // Random bytes without an "O", so that neither "OK" nor "ONGOING" can occur in them.
    std::string junk(1 + junk_rng_.below(200), '\0');
    for (char& c : junk) {
        do {
            c = static_cast<char>(junk_rng_.below(256));
        } while (c == 'O');
    }
    ++report_.faults_injected;
    log_line("fault: junk instead of the answer to the %s", what);
    return junk;
}

// The update command ends with "\r\n"; the line feed must not reach the XMODEM receiver, which would
// take it for a bad header. It is in the same read as the carriage return, or right behind it.
void Modem::swallow_line_feed(std::string_view rest)
{
    if (!rest.empty()) {
        return; // whatever else came with the command is dropped with the rest of the read
    }
    relay_.wait_host_bytes_in();
    pollfd entry{fd_, POLLIN, 0};
    // 30'000 / baud is the time in ms of three bytes at 10 bits each: 100 ms at 300 baud. At 9600
    // baud it would be 3, so the floor of 50 ms applies.
    const int wait_ms = options_.baud > 0 ? std::max(50, static_cast<int>(30'000 / options_.baud)) : 50;
    if (::poll(&entry, 1, wait_ms) > 0) {
        char c;
        if (::read(fd_, &c, 1) == 1 && c != '\n') {
            log_line("dropped %s after the update command", printable(std::string_view(&c, 1)).c_str());
        }
    }
}

// True lets run() go on with the next command, false ends it. A transfer that fails gets no
// verdict.
bool Modem::transfer(const std::string& checksum)
{
    if (options_.hangup == HangupPoint::transfer && options_.hangup_blocks == 0) {
        hang_up("the start of the transfer");
        return false;
    }
    // The host discards its input once it has read "ONGOING": a "C" that came earlier would be lost.
    // So the receiver starts when the host has read the answer, and a moment later.
    if (!relay_.wait_host_read_all(2000) || !stop_.sleep_ms(RECEIVER_START_PAUSE_MS)) {
        return false;
    }
    // From here to the matching call, every return has to be preceded by end_transfer(), or the
    // relay would stay in its transfer state.
    relay_.begin_transfer();
    Fd image(::memfd_create("modem-sim-image", MFD_CLOEXEC));
    if (!image) {
        log_line("cannot hold the image: %s", std::strerror(errno));
        relay_.end_transfer();
        events_.post(Events::modem_ended);
        return false;
    }
    log_line("update mode: XMODEM receiver started");
    const auto started = Clock::now();
    bool received = false;
    try {
        received = xmodem_receive(fd_, image.get(), xmodem_options{});
    } catch (const Fatal& failure) {
        log_line("receiver: %s", failure.what());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // A stop leaves before the report and the saved file are written.
    if (stop_.requested()) {
        relay_.end_transfer();
        return false;
    }
    if (received) {
        relay_.wait_eot_answered(2000);
    } else {
        stop_.sleep_ms(50); // let the receiver's last answers pass as transfer answers
    }
    relay_.end_transfer();

    // Read back after a failed transfer too, so that the report and --save show the part that
    // arrived.
    const std::vector<std::uint8_t> data = read_all(image.get());
    std::optional<std::size_t> size;
    if (received) {
        // The data still carries the XMODEM padding, so the size that matches can be smaller than
        // data.size(). Without a match size stays empty and is reported as 0.
        size = match_image(data.data(), data.size(), checksum);
    }
    report_.update([&](Report::Fields& f) {
        f.image_received = received;
        f.image_verified = size.has_value();
        f.image_bytes = static_cast<long>(data.size());
        f.image_size = static_cast<long>(size.value_or(0));
        f.phase = "transfer";
    });
    if (!options_.save.empty()) {
        write_file_atomically(options_.save,
                              std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    if (!received) {
        log_line("transfer failed after %.2f s (%zu bytes received)", seconds, data.size());
        // Like a modem leaving update mode: what the host still sends (frames it repeats, its cancel
        // sequence) is dropped until the line has been quiet for a moment.
        return drain_until_quiet(1000, 15'000);
    }
    log_line("received %zu bytes in %.2f s (%.1f kB/s); %s", data.size(), seconds,
             seconds > 0 ? static_cast<double>(data.size()) / 1024.0 / seconds : 0.0,
             size ? format_str("image of %zu bytes matches the checksum", *size).c_str()
                  : "no image matches the checksum");

    if (options_.hangup == HangupPoint::verdict) {
        hang_up("the verdict");
        return false;
    }
    std::string verdict;
    std::string kind;
    if (!options_.verdict) {
        verdict = size ? "\r\nOK\r\n" : "\r\nERROR\r\n";
        kind = size ? "ok" : "error";
    } else {
        verdict = *options_.verdict;
        kind = verdict.empty() ? "none" : "custom";
    }
    // The text of the verdict decides about the restart, not the image: a custom verdict with "OK"
    // restarts even after a mismatch, and a silent one does not.
    const bool restarts = verdict.find("OK") != std::string::npos;
    // With no delay the device is gone before the verdict leaves, so the host finds it gone at once.
    const bool off_first = restarts && options_.power_off && options_.power_off_delay == 0;
    if (off_first) {
        if (sysfs_ != nullptr) {
            sysfs_->power_off();
        }
        log_line("powered off");
        report_.update([](Report::Fields& f) { f.powered_off = true; });
    }
    answer(verdict);
    report_.update([&](Report::Fields& f) {
        f.verdict = kind;
        f.phase = "verdict";
    });
    return restarts ? restart(off_first) : true;
}

bool Modem::restart(bool already_off)
{
    // Without a power-off no restart_done is posted, and run() carries on with the next command on
    // the same line.
    if (!options_.power_off) {
        log_line("restart: the device stays (--no-power-off)");
        return true;
    }
    if (!already_off) {
        if (!stop_.sleep_ms(options_.power_off_delay)) {
            return false;
        }
        if (sysfs_ != nullptr) {
            sysfs_->power_off();
        }
        log_line("powered off");
        report_.update([](Report::Fields& f) {
            f.powered_off = true;
            f.phase = "powered-off";
        });
    }
    if (!options_.power_on) {
        log_line("restart: the device does not come back (--no-power-on)");
        stay_off();
        return false;
    }
    if (!stop_.sleep_ms(options_.power_on_delay)) {
        return false;
    }
    // What the host sent while the modem was off is lost, as with a real restart.
    ::tcflush(fd_, TCIFLUSH);
    // Comes after the flush: a host that sees the device return may write at once, and flushing
    // later would discard that command.
    if (sysfs_ != nullptr) {
        sysfs_->power_on();
    }
    log_line("powered on: restart complete");
    report_.update([](Report::Fields& f) {
        f.restarted = true;
        f.phase = "restarted";
    });
    events_.post(Events::restart_done);
    return true;
}

// True means that the line fell quiet or the limit passed, false that a stop was requested or the
// line ended. The limit is checked between polls, so the call can last up to one quiet_ms longer.
bool Modem::drain_until_quiet(int quiet_ms, int limit_ms)
{
    char buffer[4096];
    const auto limit = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < limit) {
        pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        ::poll(entries, 2, quiet_ms);
        if (stop_.requested()) {
            return false;
        }
        if (entries[0].revents == 0) {
            return true;
        }
        if (::read(fd_, buffer, sizeof buffer) <= 0) {
            return false;
        }
    }
    return true;
}

// A modem that stays off reads nothing and answers nothing; its line is drained so that the relay
// can still see the host close it.
void Modem::stay_off()
{
    char buffer[4096];
    while (!stop_.requested()) {
        pollfd entries[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        ::poll(entries, 2, -1);
        if (entries[0].revents != 0 && ::read(fd_, buffer, sizeof buffer) <= 0) {
            return;
        }
    }
}

// Callers must return Next::end or false right after this, so that run() does not go on reading a
// line that was hung up.
void Modem::hang_up(const char* where)
{
    ++report_.faults_injected;
    log_line("fault: hanging up the line at %s", where);
    relay_.hang_up();
    events_.post(Events::hangup);
}

void Modem::set_phase(const char* phase)
{
    report_.update([&](Report::Fields& f) { f.phase = phase; });
}

} // namespace mf::sim
