// The report of a modem-sim session: a key=value file rewritten whenever a phase ends.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace mf::sim {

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
        long image_bytes = 0;         // bytes received, pad bytes included
        long image_size = 0;          // length of the image that matched the checksum, 0 when none did
        std::string verdict = "none"; // ok | error | none | custom
        bool restarted = false;
        bool powered_off = false;
        std::string checksum; // as sent with AT+UFWUPD
        std::string phase = "waiting";
        std::string tty;                     // USB: the AT port's tty name now ("" while away)
        std::string power_control_in_update; // USB: power/control when the verdict went out
        std::string end = "running";
        std::string tty_path;         // the AT port's pseudo-terminal now: what a host opens
        std::string firmware = "old"; // new once restarted after a verified image (unless --fallback)
        // The restarted modem's session: the command lines it received (each escaped as the log
        // shows bytes, a space as \x20; separated by spaces) and how many of them it answered.
        std::string after_commands;
        long after_answered = 0;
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

} // namespace mf::sim
