/*
 * Renders the session's state as key=value lines and replaces the report file with them. The plain
 * fields come from one locked copy, the counters from separate atomic loads, so a counter can be
 * newer than the fields beside it.
 */
#include "report.h"

#include "atomic_file.h"
#include "text.h"

namespace mf::sim {

std::string Report::text() const
{
    const Fields f = fields();
    return format_str(
        "image_received=%d\nimage_verified=%d\nimage_bytes=%ld\nimage_size=%ld\nblocks_acked=%ld\n"
        "naks_sent=%ld\nfaults_injected=%ld\ncancel_seen=%d\nverdict=%s\nrestarted=%d\n"
        "powered_off=%d\nchecksum=%s\nphase=%s\nend=%s\ntty=%s\npower_control_in_update=%s\n"
        "other_port_bytes=%ld\ntty_path=%s\nfirmware=%s\nafter_commands=%s\nafter_answered=%ld\n",
        f.image_received, f.image_verified, f.image_bytes, f.image_size, blocks_acked.load(),
        naks_sent.load(), faults_injected.load(), cancel_seen.load(), f.verdict.c_str(), f.restarted,
        f.powered_off, f.checksum.c_str(), f.phase.c_str(), f.end.c_str(), f.tty.c_str(),
        f.power_control_in_update.c_str(), other_port_bytes.load(), f.tty_path.c_str(), f.firmware.c_str(),
        f.after_commands.c_str(), f.after_answered);
}

// An empty path turns the file off.
void Report::write() const
{
    if (path_.empty()) {
        return;
    }
    // Held while the text is built as well as written, so a slower thread cannot replace a newer
    // report with an older one. text() takes mutex_ inside, so a caller must not hold that one
    // here.
    std::lock_guard lock(write_mutex_);
    write_file_atomically(path_, text());
}

} // namespace mf::sim
