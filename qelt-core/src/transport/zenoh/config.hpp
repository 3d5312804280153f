#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace qelt_core::transport::zenoh {

// The client configuration of a session: the handful of settings this agent changes from the
// defaults of a Zenoh client, held as plain fields.
struct Config {
    std::string mode = "client";                 // only "client" is supported
    std::vector<std::string> connect_endpoints;  // "tcp/host:port", "tls/host:port"
    bool scouting_multicast_enabled = true;      // scouting is never performed; kept for fidelity
    std::optional<std::string> usrpwd_user;
    std::optional<std::string> usrpwd_password;
    // PEM file of the certificate authority that signs the routers' certificates; when absent
    // the system trust store is used.
    std::optional<std::string> tls_root_ca_certificate;

    // Sets one configuration key from its JSON5 text, as a Zenoh configuration would:
    // "mode" (a JSON string), "connect/endpoints" (a JSON array of strings),
    // "scouting/multicast/enabled" (true or false), "transport/auth/usrpwd/user",
    // "transport/auth/usrpwd/password", "transport/link/tls/root_ca_certificate" (JSON strings).
    // Only JSON values are read (no comments, no unquoted keys). Failure: zenoh kind, naming the
    // key and what was wrong with the value.
    Status insert_json5(std::string_view key, std::string_view json5_value);
};

// Builds the client configuration of the bus from the session's transport settings:
// "mode" "client", "connect/endpoints" the endpoints in stored order, multicast scouting off,
// and the user and password when both are given.
// Failures (zenoh kind): "no router endpoints configured" for an empty list (checked before
// anything else); "incomplete usrpwd credentials: both username and password are required" when
// exactly one of username and password is non-empty; a refused insertion's message.
Result<Config> build_client_config(std::span<const std::string> endpoints, std::string_view username,
                                   std::string_view password);

// A text as a JSON string literal (quoted and escaped), as the configuration texts are written.
std::string json_quote(std::string_view text);

}  // namespace qelt_core::transport::zenoh
