// What the threads of modem-sim share: the stop request, the events that end a session, the report,
// random streams and a few line helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "fd.h"

namespace mf::sim {

using Clock = std::chrono::steady_clock;

// A stop request every thread can wait on: an eventfd that becomes readable for good.
class Stop {
public:
    Stop();
    void request();
    bool requested() const { return requested_.load(); }
    int fd() const { return fd_.get(); }

    // Sleeps until `deadline` (microsecond precision). False when a stop was requested first.
    bool sleep_until(Clock::time_point deadline) const;
    bool sleep_ms(int ms) const { return sleep_until(Clock::now() + std::chrono::milliseconds(ms)); }

private:
    Fd fd_;
    std::atomic<bool> requested_{false};
};

// Things that happen in the session, posted by the threads and taken by the main loop.
class Events {
public:
    enum Kind : unsigned {
        host_closed = 1,  // the host closed the line after it had sent something
        hangup = 2,       // the modem hung up the line (--hangup)
        restart_done = 4, // power-off and power-on are over (or the power-on never comes)
        modem_ended = 8,  // the modem thread ended on its own (line gone)
        restart_begun = 16, // a verdict with OK is going out: the modem restarts, whoever listens
    };
    Events();
    void post(Kind kind);
    // Takes the events posted since the last call.
    unsigned take();
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
    std::atomic<unsigned> pending_{0};
};

// The key=value summary of a session, rewritten (atomically) whenever a phase ends.
class Report {
public:
    explicit Report(std::string path) : path_(std::move(path)) {}

    std::atomic<long> blocks_acked{0};
    std::atomic<long> naks_sent{0};
    std::atomic<long> faults_injected{0};
    std::atomic<bool> cancel_seen{false};
    std::atomic<long> other_port_bytes{0}; // USB: bytes a host sent to a port other than the AT port

    struct Fields {
        bool image_received = false;
        bool image_verified = false;
        long image_bytes = 0;   // bytes received, pad bytes included
        long image_size = 0;    // length of the image that matched the checksum, 0 when none did
        std::string verdict = "none"; // ok | error | none | custom
        bool restarted = false;
        bool powered_off = false;
        std::string checksum;   // as sent with AT+UFWUPD
        std::string phase = "waiting";
        std::string tty;                     // USB: the AT port's tty name now ("" while away)
        std::string power_control_in_update; // USB: power/control when the verdict went out
        std::string end = "running";
    };

    // Changes the fields under the lock, then rewrites the file.
    template <class Change> void update(Change change)
    {
        {
            std::lock_guard lock(mutex_);
            change(fields_);
        }
        write();
    }
    Fields fields() const
    {
        std::lock_guard lock(mutex_);
        return fields_;
    }
    std::string text() const;
    void write() const;

private:
    std::string path_;
    mutable std::mutex mutex_;
    mutable std::mutex write_mutex_;
    Fields fields_;
};

// A small, fast, repeatable random stream (splitmix64); one per kind of fault, so that the
// decisions for one kind do not depend on how often another was drawn.
class Rng {
public:
    Rng(std::uint64_t seed, std::uint64_t stream) : state_(seed * 0x9E3779B97F4A7C15ULL + stream * 0xD1B54A32D192ED03ULL) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // True with probability `rate` (never draws when the rate is 0, so unused faults cost nothing).
    bool chance(double rate) { return rate > 0 && uniform() < rate; }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// Writes all bytes to a possibly non-blocking descriptor, waiting for room as needed.
// False when the descriptor fails (the peer is gone) or a stop was requested.
bool write_fully(int fd, const void* data, std::size_t size, const Stop& stop);

// The session log on standard output ("modem-sim: ..."), unless quiet.
void set_quiet(bool quiet);
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Printable form of raw bytes for the log: \r \n \xNN.
std::string printable(std::string_view bytes, std::size_t limit = 80);

// Writes `content` to `path` through a temporary file and a rename, so a reader never sees half of it.
bool write_file_atomically(const std::string& path, std::string_view content);

} // namespace mf::sim
