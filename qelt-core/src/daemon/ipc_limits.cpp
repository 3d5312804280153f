/*
 * Decides when a failed accept is logged; its state must be used by one caller at a time, since no
 * lock guards it.
 */
#include "daemon/ipc_limits.hpp"

namespace qelt_core::daemon {

std::optional<AcceptTrouble::Line> AcceptTrouble::failed(Clock::time_point now) {
    if (!in_trouble_) {
        in_trouble_ = true;
        last_line_ = now;
        unreported_ = 0;
        return Line{true, 1};
    }
    ++unreported_;
    if (now - last_line_ < kSummaryPeriod) return std::nullopt;
    Line line{false, unreported_};
    last_line_ = now;
    unreported_ = 0;
    return line;
}

}  // namespace qelt_core::daemon
