// The status report of a run.
#include "status.h"

namespace mf {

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
    return "not-there";
}

void StatusReport::phase(Phase) {}

void StatusReport::progress(std::uint64_t, std::uint64_t) {}

void StatusReport::identification(bool, std::string_view) {}

void StatusReport::modem_manager(ModemManagerAnswer) {}

StatusReport &status()
{
    static StatusReport report;
    return report;
}

} // namespace mf
