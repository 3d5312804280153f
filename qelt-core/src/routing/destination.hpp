#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

// The places a routing policy can send a request to. They are plain values: the router and
// the circuit breaker keep their own copies, and rules are compared destination by
// destination when a policy replaces another.
namespace qelt_core::routing {

// This device's own engines.
struct DeviceDestination {
    bool operator==(const DeviceDestination&) const = default;
};

// A cloud provider reached with one of the organisation's provider keys.
struct KeyDestination {
    std::string key_id;
    std::string provider;
    std::string model;
    bool operator==(const KeyDestination&) const = default;
};

// Another device of the organisation; without an endpoint it cannot be reached.
struct PeerDestination {
    std::string device_id;
    std::string model;
    std::optional<std::string> endpoint;
    bool operator==(const PeerDestination&) const = default;
};

struct Destination : std::variant<DeviceDestination, KeyDestination, PeerDestination> {
    using variant::variant;
};

// One step of a rule's chain: never a peer.
struct ChainDestination : std::variant<DeviceDestination, KeyDestination> {
    using variant::variant;
};

// The destination a chain step stands for when the chain is expanded.
Destination to_destination(const ChainDestination& step);

constexpr auto json_declare(json::Tag<DeviceDestination>) { return json::record<DeviceDestination>("Device"); }

constexpr auto json_declare(json::Tag<KeyDestination>) {
    return json::record<KeyDestination>("Key", json::required("key_id", &KeyDestination::key_id),
                                        json::required("provider", &KeyDestination::provider),
                                        json::required("model", &KeyDestination::model));
}

// `endpoint` may be null or absent in an object, but its array position must be there.
constexpr auto json_declare(json::Tag<PeerDestination>) {
    return json::record<PeerDestination>("Peer", json::required("device_id", &PeerDestination::device_id),
                                         json::required("model", &PeerDestination::model),
                                         json::optional("endpoint", &PeerDestination::endpoint));
}

constexpr auto json_declare(json::Tag<Destination>) {
    return json::tagged<Destination>("Destination", json::alternative<DeviceDestination>("device", "Device"),
                                     json::alternative<KeyDestination>("key", "Key"),
                                     json::alternative<PeerDestination>("peer", "Peer"));
}

constexpr auto json_declare(json::Tag<ChainDestination>) {
    return json::tagged<ChainDestination>("ChainDestination",
                                          json::alternative<DeviceDestination>("device", "Device"),
                                          json::alternative<KeyDestination>("key", "Key"));
}

std::expected<Destination, json::JsonError> read_destination(std::string_view text);
std::expected<Destination, json::JsonError> read_destination_from_value(json::Value value);
std::string write_destination(const Destination& destination);  // indented

std::expected<ChainDestination, json::JsonError> read_chain_destination(std::string_view text);
std::expected<ChainDestination, json::JsonError> read_chain_destination_from_value(json::Value value);
std::string write_chain_destination(const ChainDestination& step);  // indented

}  // namespace qelt_core::routing
