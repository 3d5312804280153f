/*
 * Reads and writes session records by handing each type to the JSON layer, which follows the
 * json_declare overloads in the header.
 */
#include "session/session_record.hpp"

namespace qelt_core::session {

std::expected<Session, json::JsonError> parse_session(std::string_view text) {
    return json::from_json_text<Session>(text);
}

std::expected<Session, json::JsonError> session_from_value(json::Value value) {
    return json::from_json_value<Session>(std::move(value));
}

// A session with a top-level device_name compares unequal after a write and a parse, since that
// name is dropped.
std::string write_session(const Session& session) { return json::to_indented_json(session); }

std::expected<TransportConfig, json::JsonError> transport_config_from_value(json::Value value) {
    return json::from_json_value<TransportConfig>(std::move(value));
}

// An empty object is accepted and leaves every route none.
std::expected<Routes, json::JsonError> routes_from_value(json::Value value) {
    return json::from_json_value<Routes>(std::move(value));
}

std::expected<std::vector<std::string>, json::JsonError> strings_from_value(json::Value value) {
    return json::from_json_value<std::vector<std::string>>(std::move(value));
}

}  // namespace qelt_core::session
