// The line between the host and the simulated modem.
//
// The modem runs on an internal pseudo-terminal; the relay copies bytes between the host's tty
// (the external pseudo-terminal's master) and the internal one, one thread per direction. On the
// way it records what the host sends, paces both directions like a serial line (--baud), watches
// for the host's cancel sequence and its closing of the line, and, while an XMODEM transfer runs,
// follows the frames and the modem's answers to inject faults: bit flips in frames, NAKs for
// chosen blocks, lost, dropped, delayed or followed-by-stray ACKs, another start byte than "C".
// When the modem's AT port comes back as a new tty after its restart, the relay serves that one.
#pragma once

#include "events.h"
#include "pacer.h"
#include "report.h"
#include "rng.h"
#include "sim_options.h"
#include "stop.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace mf::sim {

class LineRelay {
  public:
    // `host_fd` is the external master, `modem_fd` the internal master (both non-blocking);
    // `record_fd` receives every byte from the host (-1: none), from the restarted modem's session
    // on `record_after_fd` instead (-1: `record_fd` goes on). All are borrowed. `host_tty` is the
    // path the host opens.
    LineRelay(int host_fd, int modem_fd, int record_fd, int record_after_fd, std::string host_tty,
              const Options &options, Report &report, const Stop &stop, Events &events);
    LineRelay(const LineRelay &) = delete;
    LineRelay &operator=(const LineRelay &) = delete;
    ~LineRelay() { join(); }

    void start();
    // Returns once both threads ended (after a stop request).
    void join();

    // --- Called by the modem thread ---

    // Counts bytes the modem is about to write outside a transfer (AT answers, echo).
    void count_modem_bytes(std::size_t size) { modem_bytes_ += size; }
    // Waits until every counted byte went out to the host. False on a stop request.
    bool wait_answers_out();
    // Waits (at most `limit_ms`) until the host has read everything sent to it. False on a stop.
    bool wait_host_read_all(int limit_ms);
    // Waits until the host's last bytes went in to the modem (the line is quiet). False on a stop.
    bool wait_host_bytes_in();
    // The modem's XMODEM receiver starts: from now on frames and answers are followed.
    void begin_transfer();
    // Waits up to `ms` for the modem's answer to EOT to pass the line. False when it did not.
    bool wait_eot_answered(int ms);
    void end_transfer();
    // Marks the line as hung up: nothing more reaches the host.
    void hang_up() { hung_up_ = true; }
    // The AT port's tty came back as a new pseudo-terminal: from now on the relay serves its master
    // `host_fd` (borrowed) and its path `host_tty`. Returns once neither direction uses the old
    // master any more (it may then be closed), or on a stop request.
    void replace_host(int host_fd, std::string host_tty);
    // The modem is back: the restarted modem's session begins, at once, or, when a host held the
    // line through the restart (the same tty), once nobody holds it (that host's session goes on
    // until then). From then on what the host sends goes to the record-after file (if there is
    // one), and its closing of the line counts anew (Events::host_closed_after).
    void begin_after_restart();

    // --- Called by the main thread ---

    // True while someone has the host's tty open.
    bool host_holds_line() const;

  private:
    void up_loop();
    void down_loop();
    void from_host(std::uint8_t *data, std::size_t size);
    void record_unread(int host_fd);
    void follow_frames(std::uint8_t *data, std::size_t size);
    void watch_for_cancel(std::uint8_t byte);
    void from_modem(const std::uint8_t *data, std::size_t size);
    void answer_in_transfer(const std::uint8_t *data, std::size_t size);
    void fault(const char *what, long block);
    void start_after_session();

    const int modem_fd_;
    const int record_after_fd_;
    std::atomic<int> record_fd_;
    // The host's line: changed by replace_host(), used by the down thread under the lock, by the
    // up thread once it took the change (after a wake-up).
    std::mutex host_mutex_;
    std::atomic<int> host_fd_;
    std::string host_tty_;
    std::atomic<unsigned> host_generation_{0};    // changes of the host's line so far
    std::atomic<unsigned> up_host_generation_{0}; // the change the up thread took last
    Fd wake_up_;                                  // eventfd: the up thread takes a change
    const Options &options_;
    Report &report_;
    const Stop &stop_;
    Events &events_;
    std::thread up_;
    std::thread down_;
    Pacer up_pacer_;
    Pacer down_pacer_;

    std::atomic<std::uint64_t> modem_bytes_{0};      // counted by the modem thread
    std::atomic<std::uint64_t> answer_bytes_out_{0}; // forwarded outside transfers
    std::atomic<std::uint64_t> host_bytes_{0};       // read from the host
    std::atomic<std::uint64_t> host_bytes_in_{0};    // forwarded to the modem
    std::atomic<bool> hung_up_{false};
    // The session the host's bytes belong to: 0 the update's, then the restarted modem's.
    std::atomic<unsigned> session_{0};
    std::atomic<bool> after_pending_{false};      // the restarted modem's begins once nobody holds the line
    std::atomic<std::uint64_t> session_bytes_{0}; // read from the host in this session

    // Transfer state, shared by the two directions.
    std::atomic<bool> transfer_{false};
    std::atomic<unsigned> transfer_generation_{0};
    std::atomic<long> last_block_{0};       // sequence number of the last whole frame from the host
    std::atomic<bool> last_was_eot_{false}; // the host's last transfer byte was EOT
    std::atomic<bool> first_frame_seen_{false};
    std::atomic<bool> eot_answered_{false};

    // Host -> modem (up thread only).
    unsigned up_generation_ = 0;
    struct Frame {
        bool active = false;
        std::size_t position = 0; // bytes after the header taken so far
        std::size_t length = 0;   // data bytes: 128 or 1024
        long block = 0;
        std::size_t flip_at = 0; // position of the flipped byte, 0 = none
        int flip_bit = 0;
    } frame_;
    std::size_t cancel_match_ = 0;
    std::set<long> naked_blocks_;
    Rng flip_rng_;
    Rng nak_rng_;

    // Modem -> host (down thread only).
    unsigned down_generation_ = 0;
    long acked_blocks_ = 0;
    bool start_fault_counted_ = false;
    std::set<long> lost_acks_;
    Rng drop_rng_;
    Rng delay_rng_;
    Rng stray_rng_;
    Rng start_rng_;
};

} // namespace mf::sim
