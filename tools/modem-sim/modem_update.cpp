// The modem in update mode: the XMODEM receiver, the check of the received image, the verdict
// and the restart. The AT dialogue that leads here is in modem_dialogue.cpp.
#include "atomic_file.h"
#include "image_check.h"
#include "messages.h"
#include "modem.h"
#include "session_log.h"
#include "text.h"
#include "xmodem.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace mf::sim {

namespace {

constexpr int RECEIVER_START_PAUSE_MS = 50;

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
    data.resize(done);
    return data;
}

} // namespace

// The update command ends with "\r\n"; the line feed must not reach the XMODEM receiver, which would
// take it for a bad header. It is in the same read as the carriage return, or right behind it.
void Modem::swallow_line_feed(std::string_view rest)
{
    if (!rest.empty()) {
        return; // whatever else came with the command is dropped with the rest of the read
    }
    relay_.wait_host_bytes_in();
    pollfd entry{fd_, POLLIN, 0};
    const int wait_ms = options_.baud > 0 ? std::max(50, static_cast<int>(30'000 / options_.baud)) : 50;
    if (::poll(&entry, 1, wait_ms) > 0) {
        char c;
        if (::read(fd_, &c, 1) == 1 && c != '\n') {
            log_line("dropped %s after the update command", loggable(std::string_view(&c, 1)).c_str());
        }
    }
}

bool Modem::transfer(const std::string &checksum)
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
        XmodemOptions receiver;
        // What the receiver reports goes out as it happens, as the simulator has always shown it.
        receiver.on_event = [](const XmodemEvent &event) {
            if (const std::string text = xmodem_message(event); !text.empty()) {
                say("%s", text.c_str());
            }
        };
        received = static_cast<bool>(xmodem_receive(fd_, image.get(), receiver));
    } catch (const Fatal &failure) {
        log_line("receiver: %s", failure.what());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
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

    const std::vector<std::uint8_t> data = read_all(image.get());
    std::optional<std::size_t> size;
    if (received) {
        size = match_image(data.data(), data.size(), checksum);
    }
    verified_image_ = size.has_value();
    report_.update([&](Report::Fields &f) {
        f.image_received = received;
        f.image_verified = size.has_value();
        f.image_bytes = static_cast<long>(data.size());
        f.image_size = static_cast<long>(size.value_or(0));
        f.phase = "transfer";
    });
    if (!options_.save.empty()) {
        write_file_atomically(options_.save,
                              std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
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
    const bool restarts = verdict.find("OK") != std::string::npos;
    // With no delay the device is gone before the verdict leaves, so the host finds it gone at once.
    const bool off_first = restarts && options_.power_off && options_.power_off_delay == 0;
    if (sysfs_ != nullptr) {
        const std::string control = sysfs_->power_control();
        report_.update([&](Report::Fields &f) { f.power_control_in_update = control; });
    }
    if (restarts && options_.power_off) {
        // The host may close the line as soon as it has the verdict: the restart goes on.
        events_.post(Events::restart_begun);
    }
    if (off_first) {
        if (sysfs_ != nullptr) {
            sysfs_->power_off();
        }
        log_line("powered off");
        report_.update([](Report::Fields &f) {
            f.powered_off = true;
            f.tty.clear();
        });
    }
    answer(verdict);
    report_.update([&](Report::Fields &f) {
        f.verdict = kind;
        f.phase = "verdict";
    });
    return restarts ? restart(off_first) : true;
}

bool Modem::restart(bool already_off)
{
    if (!options_.power_off) {
        log_line("restart: the device stays (--no-power-off)");
        return true;
    }
    if (!already_off) {
        if (!stop_.sleep_ms(options_.power_off_delay)) {
            return false;
        }
        power(false);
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
    power(true);
    if (sysfs_ != nullptr && options_.tty_delay > 0) {
        log_line("the interfaces are back; their ttys follow in %d ms (--tty-delay)", options_.tty_delay);
        if (!stop_.sleep_ms(options_.tty_delay)) {
            return false;
        }
        sysfs_->ttys_appear();
        report_.update([&](Report::Fields &f) { f.tty = sysfs_->at_tty(); });
    }
    // The restarted modem's session on the tty that came back.
    relay_.begin_after_restart();
    restarted_at_ = Clock::now();
    new_firmware_ = new_firmware_ || (verified_image_ && !options_.fallback);
    report_.update([this](Report::Fields &f) { f.firmware = new_firmware_ ? "new" : "old"; });
    events_.post(Events::restart_done);
    return true;
}

void Modem::power(bool on)
{
    if (sysfs_ != nullptr) {
        if (on) {
            sysfs_->power_on();
        } else {
            sysfs_->power_off();
        }
    }
    const std::string tty = sysfs_ != nullptr ? sysfs_->at_tty() : "";
    if (on && !tty.empty()) {
        log_line("powered on: restart complete (AT port %s)", tty.c_str());
    } else {
        log_line("%s", on ? "powered on: restart complete" : "powered off");
    }
    report_.update([on, &tty](Report::Fields &f) {
        f.tty = tty;
        if (on) {
            f.restarted = true;
        } else {
            f.powered_off = true;
        }
        f.phase = on ? "restarted" : "powered-off";
    });
}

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

} // namespace mf::sim
