/*
 * Turns verdicts and severities into their debug names and renders a whole health report through
 * debug::render.
 */
#include "status/health.hpp"

#include "json/debug_text.hpp"

namespace qelt_core::status {

std::string_view display_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::Healthy: return "Healthy";
        case Verdict::Warnings: return "Warnings";
        case Verdict::Errors: return "Errors";
    }
    // Reached only by a value outside the enumerators, which then reads like the default of
    // Health::verdict.
    return "Healthy";
}

std::string_view display_name(Severity severity) {
    switch (severity) {
        case Severity::Warning: return "Warning";
        case Severity::Error: return "Error";
    }
    return "Warning";
}

std::string format_health_debug(const Health& health) { return debug::render(health); }

}  // namespace qelt_core::status
