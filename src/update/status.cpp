// The status report of a run, as JSON lines.
#include "status.h"

#include "text.h"

#include <nlohmann/json.hpp>

namespace mf {

// Callers read these strings, so they stay fixed even if an enumerator is renamed. With no default
// label, a compiler that checks enum switches can point out a missing phase.
std::string_view name_of(Phase phase)
{
    switch (phase) {
    case Phase::package:
        return "package";
    case Phase::identify:
        return "identify";
    case Phase::check:
        return "check";
    case Phase::update_mode:
        return "update-mode";
    case Phase::transfer:
        return "transfer";
    case Phase::verdict:
        return "verdict";
    case Phase::restart:
        return "restart";
    case Phase::confirm:
        return "confirm";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown";
}

std::string_view name_of(Outcome outcome)
{
    switch (outcome) {
    case Outcome::unchanged:
        return "unchanged";
    case Outcome::refused:
        return "refused";
    case Outcome::unknown:
        return "unknown";
    case Outcome::accepted:
        return "accepted";
    case Outcome::confirmed:
        return "confirmed";
    case Outcome::already_current:
        return "already-current";
    case Outcome::not_confirmed:
        return "not-confirmed";
    }
    return "unknown";
}

std::string_view name_of(ModemManagerAnswer answer)
{
    switch (answer) {
    case ModemManagerAnswer::kept_off:
        return "kept-off";
    case ModemManagerAnswer::refused:
        return "refused";
    case ModemManagerAnswer::not_there:
        return "not-there";
    }
    // Unlike the two functions above, a value outside the enumerators gets an existing name here,
    // not "unknown".
    return "not-there";
}

// Drops the line without an error when there is no sink or the result has gone out. Callers pass
// ordered_json, which keeps the fields in the order given, so "event" comes first.
template <typename Json> void StatusReport::write(const Json &line)
{
    if (!sink_ || finished_) {
        return;
    }
    // Every string put in is printable ASCII already; ensure_ascii keeps it so whatever comes.
    std::string text = line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // Indent -1 puts the object on one line and JSON escapes line breaks inside strings, so this
    // is the only one.
    text += '\n';
    sink_(text);
}

// Leaves finished_ and the progress state alone: after finish(), a new open() writes nothing
// unless reset() comes first.
void StatusReport::open(Sink sink, std::string_view program_version, Clock clock)
{
    // Set before the first write(), which drops its line while sink_ is empty.
    sink_ = std::move(sink);
    clock_ = std::move(clock);
    write(nlohmann::ordered_json{{"event", "start"},
                                 {"format", STATUS_FORMAT},
                                 {"program", "modem-flasher"},
                                 {"version", printable(program_version)}});
}

void StatusReport::phase(Phase phase)
{
    write(nlohmann::ordered_json{{"event", "phase"}, {"phase", name_of(phase)}});
}

void StatusReport::progress(std::uint64_t sent, std::uint64_t total)
{
    // Before open() the clock is empty too, and calling an empty std::function throws.
    if (!sink_) {
        return;
    }
    const auto now = clock_();
    const bool first = !progress_started_;
    // With a total of 3000, 2048 written last and 3000 coming 10 ms later, the line goes out at
    // once; a repeated 3000 does not, as last_sent_ is then no longer below the total.
    const bool reaches_total = sent >= total && (first || last_sent_ < total);
    const bool due =
        sent != last_sent_ && now - last_progress_ >= std::chrono::milliseconds(STATUS_PROGRESS_INTERVAL);
    if (!first && !reaches_total && !due) {
        return;
    }
    // Updated only when a line goes out, so held-back calls don't push the next one further off.
    progress_started_ = true;
    last_sent_ = sent;
    last_progress_ = now;
    write(nlohmann::ordered_json{{"event", "progress"}, {"sent", sent}, {"total", total}});
}

void StatusReport::identification(bool after, std::string_view answer)
{
    write(nlohmann::ordered_json{
        {"event", "identification"}, {"when", after ? "after" : "before"}, {"answer", printable(answer)}});
}

void StatusReport::modem_manager(ModemManagerAnswer answer)
{
    write(nlohmann::ordered_json{{"event", "modem-manager"}, {"answer", name_of(answer)}});
}

void StatusReport::finish(int exit_status, std::string_view last_message)
{
    // The outcome is the one set_outcome() stored last, so it must be set before this call.
    write(nlohmann::ordered_json{{"event", "result"},
                                 {"exit_status", exit_status},
                                 {"outcome", name_of(outcome_)},
                                 {"message", printable(last_message)}});
    // Set after the write, which would otherwise drop the result itself.
    finished_ = true;
}

StatusReport &status()
{
    // Built on the first call; C++ guards that construction against concurrent callers, but the
    // report's methods take no lock.
    static StatusReport report;
    return report;
}

} // namespace mf
