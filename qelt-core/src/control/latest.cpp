/*
 * Reads the version check's JSON reply into a Latest record.
 */
#include "control/latest.hpp"

namespace qelt_core::control {

std::expected<Latest, json::JsonError> parse_latest(std::string_view body) {
    return json::from_json_text<Latest>(body);
}

}  // namespace qelt_core::control
