/*
 * Passes control-socket messages to the JSON engine and back, one line per message. The wire form
 * comes wholly from the json_declare overloads in the header, so a new message or key is added
 * there and needs no change here.
 */
#include "ipc/messages.hpp"

#include "json/debug_text.hpp"

namespace qelt_core::ipc {

void write_ipc_request(const Request& request, std::string& out) {
    json::append_json(out, request, json::Layout::Compact);
}

void write_ipc_response(const Response& response, std::string& out) {
    json::append_json(out, response, json::Layout::Compact);
}

std::expected<Request, json::JsonError> parse_ipc_request(std::string_view line) {
    return json::from_json_text<Request>(line);
}

std::expected<Response, json::JsonError> parse_ipc_response(std::string_view line) {
    return json::from_json_text<Response>(line);
}

Response reply_to_unreadable_request(const json::JsonError& error) { return Response::err(error.text()); }

std::string format_response_debug(const Response& response) {
    // With neither a snapshot nor an error text, Ok is the one alternative left.
    if (const auto* snapshot = response.snapshot()) return "Status(" + status::format_status_snapshot_debug(*snapshot) + ")";
    if (const auto* text = response.error_text()) return "Err(" + debug::quoted(*text) + ")";
    return "Ok";
}

}  // namespace qelt_core::ipc
