#pragma once

// The messages of the local control socket: one compact JSON Request per line in, one
// Response per line out, externally tagged ("Reload", {"SetServing":{…}}, {"Err":"…"}).

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "status/status_record.hpp"

namespace qelt_core::ipc {

namespace request {

struct Status {
    bool operator==(const Status&) const = default;
};
struct UpdateNow {
    bool operator==(const UpdateNow&) const = default;
};
struct UpdateApply {
    bool operator==(const UpdateApply&) const = default;
};
struct Reload {
    bool operator==(const Reload&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
// Start (serve true) or stop serving a deployed pipeline.
struct SetServing {
    std::string pipeline_id;
    bool serve = false;
    bool operator==(const SetServing&) const = default;
};
struct RemoveModel {
    std::string pipeline_id;
    bool operator==(const RemoveModel&) const = default;
};

constexpr auto json_declare(json::Tag<SetServing>) {
    return json::record<SetServing>("SetServing", json::required("pipeline_id", &SetServing::pipeline_id),
                                    json::required("serve", &SetServing::serve));
}
constexpr auto json_declare(json::Tag<RemoveModel>) {
    return json::record<RemoveModel>("RemoveModel", json::required("pipeline_id", &RemoveModel::pipeline_id));
}

}  // namespace request

// What a client asks the running agent.
struct Request : std::variant<request::Status, request::UpdateNow, request::UpdateApply, request::Reload,
                              request::Shutdown, request::SetServing, request::RemoveModel> {
    using variant::variant;
};

constexpr auto json_declare(json::Tag<Request>) {
    using namespace request;
    return json::externally_tagged<Request>("Request",
                                            json::unit_variant<Status>("Status"),
                                            json::unit_variant<UpdateNow>("UpdateNow"),
                                            json::unit_variant<UpdateApply>("UpdateApply"),
                                            json::unit_variant<Reload>("Reload"),
                                            json::unit_variant<Shutdown>("Shutdown"),
                                            json::struct_variant<SetServing>("SetServing"),
                                            json::struct_variant<RemoveModel>("RemoveModel"));
}

namespace response {

// The request was queued on the daemon's local command channel (not yet carried out).
struct Ok {
    bool operator==(const Ok&) const = default;
};

}  // namespace response

// The agent's answer: its status snapshot, Ok, or Err with the reason.
struct Response : std::variant<status::StatusSnapshot, response::Ok, std::string> {
    using variant::variant;

    static Response status(status::StatusSnapshot snapshot) { return Response(std::in_place_index<0>, std::move(snapshot)); }
    static Response ok() { return Response(std::in_place_index<1>); }
    static Response err(std::string message) { return Response(std::in_place_index<2>, std::move(message)); }

    const status::StatusSnapshot* snapshot() const { return std::get_if<0>(this); }
    bool is_ok() const { return index() == 1; }
    const std::string* error_text() const { return std::get_if<2>(this); }
};

constexpr auto json_declare(json::Tag<Response>) {
    return json::externally_tagged<Response>("Response",
                                             json::newtype_variant<status::StatusSnapshot>("Status"),
                                             json::unit_variant<response::Ok>("Ok"),
                                             json::newtype_variant<std::string>("Err"));
}

// Appends the compact JSON of a request or a reply (no line feed; the caller adds it).
void write_ipc_request(const Request& request, std::string& out);
void write_ipc_response(const Response& response, std::string& out);

// Reads one line (a trailing line feed is whitespace). A failure carries its position.
std::expected<Request, json::JsonError> parse_ipc_request(std::string_view line);
std::expected<Response, json::JsonError> parse_ipc_response(std::string_view line);

// The reply to a request line that does not read as a Request: Err with the reading error's
// text, position included ("expected value at line 1 column 1").
Response reply_to_unreadable_request(const json::JsonError& error);

// "Ok", "Err(\"why\")" or "Status(StatusSnapshot { … })": the command line's rendering of a
// reply that does not fit its request.
std::string format_response_debug(const Response& response);

}  // namespace qelt_core::ipc
