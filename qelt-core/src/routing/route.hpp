#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

// Where the device sends served requests, as the desired state keeps it.
namespace qelt_core::routing {

struct LocalRoute {
    bool operator==(const LocalRoute&) const = default;
};

struct CloudRoute {
    std::string provider;
    std::string model;
    bool operator==(const CloudRoute&) const = default;
};

struct PeerRoute {
    std::string addr;
    bool operator==(const PeerRoute&) const = default;
};

// Where the device sends served requests.
struct Route : std::variant<LocalRoute, CloudRoute, PeerRoute> {
    using variant::variant;
};

constexpr auto json_declare(json::Tag<LocalRoute>) { return json::record<LocalRoute>("Local"); }

constexpr auto json_declare(json::Tag<CloudRoute>) {
    return json::record<CloudRoute>("Cloud", json::required("provider", &CloudRoute::provider),
                                    json::required("model", &CloudRoute::model));
}

constexpr auto json_declare(json::Tag<PeerRoute>) {
    return json::record<PeerRoute>("Peer", json::required("addr", &PeerRoute::addr));
}

constexpr auto json_declare(json::Tag<Route>) {
    return json::tagged<Route>("Route", json::alternative<LocalRoute>("local", "Local"),
                               json::alternative<CloudRoute>("cloud", "Cloud"),
                               json::alternative<PeerRoute>("peer", "Peer"));
}

std::expected<Route, json::JsonError> read_route(std::string_view text);
std::expected<Route, json::JsonError> read_route_from_value(json::Value value);
std::string write_route(const Route& route);  // indented

}  // namespace qelt_core::routing
