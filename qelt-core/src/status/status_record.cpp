/*
 * Supplies the names, read-time defaults, writers and parser of the status snapshot. The text
 * writers pass it to json::append_json and differ in layout and in whether they add to the
 * caller's `out` or return a new string.
 */
#include "status/status_record.hpp"

#include "foundation/settings.hpp"
#include "json/debug_text.hpp"

namespace qelt_core::status {

std::string_view display_name(AgentPhase phase) {
    switch (phase) {
        case AgentPhase::NeedsSetup: return "NeedsSetup";
        case AgentPhase::Idle: return "Idle";
        case AgentPhase::Deploying: return "Deploying";
        case AgentPhase::Serving: return "Serving";
    }
    // A value outside the enumerators reads like the default of StatusSnapshot::phase.
    return "Idle";
}

std::string default_edition() { return "headless"; }

std::uint16_t default_serve_port() { return serve_port(); }

std::string write_status_snapshot(const StatusSnapshot& snapshot) {
    std::string out;
    // Only a starting capacity; a longer snapshot still grows the string.
    out.reserve(128);
    json::append_json(out, snapshot, json::Layout::Indented);
    return out;
}

void write_status_snapshot_compact(const StatusSnapshot& snapshot, std::string& out) {
    json::append_json(out, snapshot, json::Layout::Compact);
}

std::string status_snapshot_to_json_string(const StatusSnapshot& snapshot) {
    std::string out;
    out.reserve(128);
    write_status_snapshot_compact(snapshot, out);
    return out;
}

void write_status_snapshot_pretty(const StatusSnapshot& snapshot, std::string& out) {
    json::append_json(out, snapshot, json::Layout::Indented);
}

json::Value status_snapshot_to_value(const StatusSnapshot& snapshot) { return json::to_json_value(snapshot); }

std::string format_status_snapshot_debug(const StatusSnapshot& snapshot) { return debug::render(snapshot); }

// A failure comes back as the JsonError inside the expected, so callers must test the result
// before they use the snapshot.
std::expected<StatusSnapshot, json::JsonError> parse_status_snapshot(std::string_view bytes) {
    return json::from_json_text<StatusSnapshot>(bytes);
}

std::string_view test_crash_marker_text() { return "test-crash marker"; }

}  // namespace qelt_core::status
