#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

// The device's enrolment as stored in session.json: who it is at the control plane, how it
// reaches its bus router and which bus keys it uses. Loading, saving and building sessions
// from configuration documents belong to the control-plane connection.
namespace qelt_core::session {

inline constexpr std::uint32_t kSessionSchemaVersion = 3;

struct Identity {
    std::string device_id;
    std::string api_key;  // the bearer credential of every per-device request: a secret
    std::string api_url;  // the control-plane API base while a session exists
    std::optional<std::string> device_name;
    std::optional<std::string> org_id;
    bool operator==(const Identity&) const = default;
};

// Bus settings. `username` and `password` go together: both empty means no
// authentication; exactly one empty is refused when a session is built.
struct TransportConfig {
    std::string kind;  // "zenoh"
    std::vector<std::string> endpoints;
    std::string username;
    std::string password;  // a secret
    bool operator==(const TransportConfig&) const = default;
};

// Per-purpose bus keys replacing the defaults under ulmex/devices/{device_id}.
struct Routes {
    std::optional<std::string> inbox;
    std::optional<std::string> lifecycle;
    std::optional<std::string> command_result;   // "{cid}" replaced by the command's id
    std::optional<std::string> model_status;     // "{mid}" replaced by the model's id
    std::optional<std::string> deploy_progress;  // "{mid}"
    std::optional<std::string> logs;
    std::optional<std::string> metrics;          // a prefix: "/" and the time in ns follow
    std::optional<std::string> model_results;    // "{mid}"; "/" and the time in ns follow
    bool operator==(const Routes&) const = default;
};

struct Session {
    std::uint32_t schema_version = kSessionSchemaVersion;
    Identity identity;
    TransportConfig transport;
    // A name kept at the top level by older writers: read, never written. The loader moves
    // it into the identity when the identity has none.
    std::optional<std::string> device_name;
    Routes routes;
    std::uint64_t created_unix = 0;
    bool operator==(const Session&) const = default;
};

// Every optional key of these records also takes none when its array position is left
// off, which is why they are declared as defaulted optionals.
constexpr auto json_declare(json::Tag<Identity>) {
    using json::required, json::defaulted;
    return json::record<Identity>("Identity", required("device_id", &Identity::device_id),
                                  required("api_key", &Identity::api_key), required("api_url", &Identity::api_url),
                                  defaulted("device_name", &Identity::device_name).left_out_when_none(),
                                  defaulted("org_id", &Identity::org_id).left_out_when_none());
}

constexpr auto json_declare(json::Tag<TransportConfig>) {
    using json::required;
    using T = TransportConfig;
    return json::record<T>("TransportConfig", required("kind", &T::kind), required("endpoints", &T::endpoints),
                           required("username", &T::username), required("password", &T::password));
}

constexpr auto json_declare(json::Tag<Routes>) {
    using json::defaulted;
    return json::record<Routes>("Routes", defaulted("inbox", &Routes::inbox).left_out_when_none(),
                                defaulted("lifecycle", &Routes::lifecycle).left_out_when_none(),
                                defaulted("command_result", &Routes::command_result).left_out_when_none(),
                                defaulted("model_status", &Routes::model_status).left_out_when_none(),
                                defaulted("deploy_progress", &Routes::deploy_progress).left_out_when_none(),
                                defaulted("logs", &Routes::logs).left_out_when_none(),
                                defaulted("metrics", &Routes::metrics).left_out_when_none(),
                                defaulted("model_results", &Routes::model_results).left_out_when_none());
}

constexpr auto json_declare(json::Tag<Session>) {
    using json::required, json::defaulted;
    return json::record<Session>("Session", required("schema_version", &Session::schema_version),
                                 required("identity", &Session::identity), required("transport", &Session::transport),
                                 defaulted("device_name", &Session::device_name).never_written(),
                                 defaulted("routes", &Session::routes),
                                 required("created_unix", &Session::created_unix));
}

// Reads the bytes of session.json: one document, whitespace around it only.
std::expected<Session, json::JsonError> parse_session(std::string_view text);
std::expected<Session, json::JsonError> session_from_value(json::Value value);
// The indented form stored in session.json; the top-level device_name is never written.
std::string write_session(const Session& session);

// The readers of the session builder, for the parts of a configuration document.
std::expected<TransportConfig, json::JsonError> transport_config_from_value(json::Value value);
std::expected<Routes, json::JsonError> routes_from_value(json::Value value);
std::expected<std::vector<std::string>, json::JsonError> strings_from_value(json::Value value);

}  // namespace qelt_core::session
