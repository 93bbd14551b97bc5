#include "line_relay.h"

#include "session_log.h"
#include "xmodem.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace mf::sim {

namespace {

constexpr std::size_t CHUNK = 4096;

// The bytes of the XMODEM messages the relay looks for in the stream.
constexpr std::uint8_t SOH = xmodem_byte(_xmodem_msg_type::START_OF_HEADER);
constexpr std::uint8_t STX = xmodem_byte(_xmodem_msg_type::START_OF_1K_HEADER);
constexpr std::uint8_t EOT = xmodem_byte(_xmodem_msg_type::END_OF_TRANSMISSION);
constexpr std::uint8_t ACK = xmodem_byte(_xmodem_msg_type::ACKNOWLEDGED);
constexpr std::uint8_t NAK = xmodem_byte(_xmodem_msg_type::NOT_ACKNOWLEDGED);

// Random-stream numbers, one per kind of decision (see Rng).
enum Stream : std::uint64_t {
    flip_stream = 1,
    nak_stream,
    drop_stream,
    delay_stream,
    stray_stream,
    start_stream
};

// Polls until `ms` passed or the condition holds; false on a stop request or time-out.
template <class Condition> bool wait_for(const Stop &stop, int ms, Condition condition)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (stop.requested() || Clock::now() >= deadline) {
            return false;
        }
        stop.sleep_ms(1);
    }
    return true;
}

} // namespace

LineRelay::LineRelay(int host_fd, int modem_fd, int record_fd, int record_after_fd, std::string host_tty,
                     const Options &options, Report &report, const Stop &stop, Events &events)
    : modem_fd_(modem_fd), record_after_fd_(record_after_fd), record_fd_(record_fd), host_fd_(host_fd),
      host_tty_(std::move(host_tty)), wake_up_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), options_(options),
      report_(report), stop_(stop), events_(events), up_pacer_(options.baud), down_pacer_(options.baud),
      flip_rng_(options.seed, flip_stream), nak_rng_(options.seed, nak_stream),
      drop_rng_(options.seed, drop_stream), delay_rng_(options.seed, delay_stream),
      stray_rng_(options.seed, stray_stream), start_rng_(options.seed, start_stream)
{
}

void LineRelay::start()
{
    // The pacer's sleeps end when a byte would have arrived. With the default timer slack of 50 us
    // each ends up to that much later: about 0.1 ms more per frame and ACK at 115200 baud.
    const auto precise = [] { ::prctl(PR_SET_TIMERSLACK, 1UL); };
    up_ = std::thread([this, precise] {
        precise();
        up_loop();
    });
    down_ = std::thread([this, precise] {
        precise();
        down_loop();
    });
}

void LineRelay::join()
{
    if (up_.joinable()) {
        up_.join();
    }
    if (down_.joinable()) {
        down_.join();
    }
}

bool LineRelay::wait_answers_out()
{
    return wait_for(stop_, 60'000, [this] { return answer_bytes_out_.load() >= modem_bytes_.load(); });
}

bool LineRelay::wait_host_read_all(int limit_ms)
{
    if (!wait_answers_out()) {
        return false;
    }
    // The master cannot tell how much the host has not read yet; the slave can. A short-lived
    // descriptor of our own asks it (holding one open would hide the host's closing of the line).
    std::string tty;
    {
        std::lock_guard lock(host_mutex_);
        tty = host_tty_;
    }
    return wait_for(stop_, limit_ms, [&tty] {
        Fd probe(::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        int unread = 0;
        return !probe || ::ioctl(probe.get(), FIONREAD, &unread) != 0 || unread == 0;
    });
}

bool LineRelay::wait_host_bytes_in()
{
    return wait_for(stop_, 1000, [this] { return host_bytes_in_.load() >= host_bytes_.load(); });
}

void LineRelay::begin_transfer()
{
    last_block_ = 0;
    last_was_eot_ = false;
    first_frame_seen_ = false;
    eot_answered_ = false;
    ++transfer_generation_;
    transfer_ = true;
}

bool LineRelay::wait_eot_answered(int ms)
{
    return wait_for(stop_, ms, [this] { return eot_answered_.load(); });
}

void LineRelay::end_transfer()
{
    transfer_ = false;
}

void LineRelay::replace_host(int host_fd, std::string host_tty)
{
    unsigned generation;
    {
        std::lock_guard lock(host_mutex_);
        host_fd_ = host_fd;
        host_tty_ = std::move(host_tty);
        generation = ++host_generation_;
    }
    signal_eventfd(wake_up_.get());
    wait_for(stop_, 60'000, [this, generation] { return up_host_generation_.load() >= generation; });
}

void LineRelay::begin_after_restart()
{
    if (host_holds_line()) {
        after_pending_ = true; // the up thread starts it when the holder has closed the line
    } else {
        start_after_session();
    }
}

void LineRelay::start_after_session()
{
    if (record_after_fd_ >= 0) {
        record_fd_ = record_after_fd_;
    }
    session_bytes_ = 0;
    ++session_; // last: the up thread takes the count as the session's when this has not changed
}

bool LineRelay::host_holds_line() const
{
    // Without the lock, which a write to a host that does not read may hold: at worst, right at a
    // change of the line, one look at the old master.
    // A pseudo-terminal's master reports a hang-up while nobody has the slave open.
    pollfd entry{host_fd_.load(), POLLIN, 0};
    return !(::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0);
}

void LineRelay::fault(const char *what, long block)
{
    ++report_.faults_injected;
    if (block > 0) {
        log_line("fault: %s (block %ld)", what, block);
    } else {
        log_line("fault: %s", what);
    }
}

// --- Host -> modem ---

void LineRelay::up_loop()
{
    std::uint8_t buffer[CHUNK];
    int host_fd;
    {
        std::lock_guard lock(host_mutex_);
        host_fd = host_fd_;
    }
    unsigned session = session_;
    bool closed_posted = false;
    for (;;) {
        pollfd entries[3] = {{host_fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}, {wake_up_.get(), POLLIN, 0}};
        ::poll(entries, 3, -1);
        if (stop_.requested()) {
            record_unread(host_fd);
            return;
        }
        if (entries[2].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t drained = ::read(wake_up_.get(), &count, sizeof count);
            std::lock_guard lock(host_mutex_);
            host_fd = host_fd_;
            up_host_generation_ = host_generation_.load();
            continue;
        }
        if (session != session_) {
            session = session_;
            closed_posted = false;
        }
        const ssize_t n = ::read(host_fd, buffer, sizeof buffer);
        if (n > 0) {
            from_host(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // No host has the tty open (the master reports a hang-up until the next open). A host that
        // closes the line after it spoke ends the session; one that only looked (stty) does not.
        // The bytes counted are the session's when it has not changed since (see begin_after_restart()).
        if (!closed_posted && session_bytes_.load() > 0 && session_.load() == session) {
            closed_posted = true;
            events_.post(session > 0 ? Events::host_closed_after : Events::host_closed);
        }
        if (after_pending_.exchange(false)) {
            start_after_session();
        }
        stop_.sleep_ms(20);
    }
}

void LineRelay::from_host(std::uint8_t *data, std::size_t size)
{
    host_bytes_ += size;
    session_bytes_ += size;
    if (const int record = record_fd_; record >= 0) {
        write_fully(record, data, size, stop_);
    }
    if (transfer_) {
        follow_frames(data, size);
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            watch_for_cancel(data[i]);
        }
    }
    up_pacer_.send(modem_fd_, data, size, stop_);
    host_bytes_in_ += size;
}

// At the end of the session: what the host wrote that the relay has not read yet (the session often
// ends right after the host's last write: its process ended, and a signal ends modem-sim) goes into
// the record, which holds every byte the host sent. It no longer reaches the modem.
void LineRelay::record_unread(int host_fd)
{
    std::uint8_t buffer[CHUNK];
    for (;;) {
        pollfd entry{host_fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) != 1 || (entry.revents & POLLIN) == 0) {
            return;
        }
        const ssize_t n = ::read(host_fd, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        host_bytes_ += static_cast<std::size_t>(n);
        if (const int record = record_fd_; record >= 0) {
            write_fully(record, buffer, static_cast<std::size_t>(n), stop_);
        }
    }
}

void LineRelay::watch_for_cancel(std::uint8_t byte)
{
    bool seen = byte == XMODEM_CANCEL;
    if (byte == static_cast<std::uint8_t>(XMODEM_CANCEL_LINE[cancel_match_])) {
        if (++cancel_match_ == XMODEM_CANCEL_LINE.size()) {
            seen = true;
            cancel_match_ = 0;
        }
    } else {
        cancel_match_ = byte == XMODEM_CANCEL_LINE[0] ? 1 : 0;
    }
    if (seen && !report_.cancel_seen.exchange(true)) {
        log_line("the host sends the cancel sequence");
        report_.write();
    }
}

// Follows the host's frames byte by byte: a header (SOH or STX) announces 132 or 1028 more bytes;
// everything between frames is a control byte (EOT) or the cancel sequence.
void LineRelay::follow_frames(std::uint8_t *data, std::size_t size)
{
    if (up_generation_ != transfer_generation_) {
        up_generation_ = transfer_generation_;
        frame_ = Frame{};
        naked_blocks_.clear();
    }
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (!frame_.active) {
            if (byte == SOH || byte == STX) {
                frame_ = Frame{};
                frame_.active = true;
                frame_.length = byte == STX ? 1024 : 128;
                continue;
            }
            if (byte == EOT) {
                last_was_eot_ = true;
            }
            watch_for_cancel(byte);
            continue;
        }
        const std::size_t position = ++frame_.position;
        const std::size_t last = frame_.length + 4; // number, complement, data, two CRC bytes
        if (position == 1) {
            // The block's place in the transfer, from its 8-bit number and the previous block's.
            const long previous = last_block_;
            const auto delta = static_cast<std::int8_t>(static_cast<std::uint8_t>(byte - previous));
            frame_.block = previous + delta;
            const bool forced =
                options_.nak_blocks.count(frame_.block) != 0 && naked_blocks_.insert(frame_.block).second;
            Rng &rng = forced ? nak_rng_ : flip_rng_;
            if (forced || flip_rng_.chance(options_.flip_rate)) {
                // Any byte after the header: the receiver's complement or CRC check catches a single flip.
                frame_.flip_at = 1 + rng.below(last);
                frame_.flip_bit = static_cast<int>(rng.below(8));
                fault(forced ? "frame spoilt for a NAK" : "bit flipped in a frame", frame_.block);
            }
        }
        if (position == frame_.flip_at) {
            data[i] = static_cast<std::uint8_t>(data[i] ^ (1u << frame_.flip_bit));
        }
        if (position == last) {
            frame_.active = false;
            last_block_ = frame_.block;
            last_was_eot_ = false;
            first_frame_seen_ = true;
        }
    }
}

// --- Modem -> host ---

void LineRelay::down_loop()
{
    std::uint8_t buffer[CHUNK];
    for (;;) {
        pollfd entries[2] = {{modem_fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        ::poll(entries, 2, -1);
        if (stop_.requested()) {
            return;
        }
        const ssize_t n = ::read(modem_fd_, buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard lock(host_mutex_); // the host's line stays while the bytes go out
            from_modem(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        stop_.sleep_ms(20); // the modem side is closing down
    }
}

void LineRelay::from_modem(const std::uint8_t *data, std::size_t size)
{
    if (hung_up_) {
        return;
    }
    if (transfer_) {
        answer_in_transfer(data, size);
        return;
    }
    down_pacer_.send(host_fd_, data, size, stop_);
    answer_bytes_out_ += size;
}

// The receiver's answers: "C" requests until the first frame, then ACK or NAK for each frame.
void LineRelay::answer_in_transfer(const std::uint8_t *data, std::size_t size)
{
    if (down_generation_ != transfer_generation_) {
        down_generation_ = transfer_generation_;
        acked_blocks_ = 0;
        start_fault_counted_ = false;
        lost_acks_.clear();
    }
    std::basic_string<std::uint8_t> out;
    auto flush = [&] {
        down_pacer_.send(host_fd_, out.data(), out.size(), stop_);
        out.clear();
    };
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (byte == XMODEM_CRC_REQUEST && !first_frame_seen_) {
            if (options_.start != StartMode::c && !start_fault_counted_) {
                start_fault_counted_ = true;
                fault(options_.start == StartMode::nak    ? "NAK instead of the start request"
                      : options_.start == StartMode::junk ? "junk instead of the start request"
                                                          : "no start request",
                      0);
            }
            switch (options_.start) {
            case StartMode::c:
                out += byte;
                break;
            case StartMode::nak:
                out += NAK;
                break;
            case StartMode::junk: {
                // Neither "C" nor NAK: a byte the sender cannot take for a start request.
                std::uint8_t junk;
                do {
                    junk = static_cast<std::uint8_t>(start_rng_.below(256));
                } while (junk == XMODEM_CRC_REQUEST || junk == NAK);
                out += junk;
                break;
            }
            case StartMode::none:
                break;
            }
            continue;
        }
        if (byte == NAK) {
            ++report_.naks_sent;
            out += byte;
            continue;
        }
        if (byte != ACK) {
            out += byte;
            continue;
        }
        if (last_was_eot_) {
            if (options_.no_eot_ack) {
                fault("ACK to EOT not sent", 0);
            } else {
                out += byte;
            }
            flush();
            eot_answered_ = true;
            continue;
        }
        const long block = last_block_;
        if (options_.lose_ack.count(block) != 0 && lost_acks_.insert(block).second) {
            fault("ACK lost", block);
            continue;
        }
        if (drop_rng_.chance(options_.drop_ack_rate)) {
            fault("ACK dropped", block);
            continue;
        }
        if (delay_rng_.chance(options_.delay_ack_rate)) {
            flush();
            fault("ACK delayed", block);
            stop_.sleep_ms(options_.delay_ack_ms);
        }
        out += byte;
        if (block > acked_blocks_) {
            acked_blocks_ = block;
            report_.blocks_acked = block;
        }
        if (stray_rng_.chance(options_.stray_rate)) {
            // Any byte but ACK: a stray ACK would be indistinguishable from a real one for any sender.
            auto stray = static_cast<std::uint8_t>(stray_rng_.below(255));
            if (stray >= ACK) {
                ++stray;
            }
            out += stray;
            fault("stray byte after an ACK", block);
        }
        if (options_.hangup == HangupPoint::transfer && acked_blocks_ >= options_.hangup_blocks) {
            flush();
            fault("line hung up in the transfer", acked_blocks_);
            hung_up_ = true;
            events_.post(Events::hangup);
            return;
        }
    }
    flush();
}

} // namespace mf::sim
