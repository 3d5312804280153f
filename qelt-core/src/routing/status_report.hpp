#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "routing/destination.hpp"

namespace qelt_core::routing {

// The class of a destination's latest failure; reported by name.
enum class FailureClass : std::uint8_t { Auth, ModelNotFound, Outage, PeerOffline, PeerModelNotOffered };

// "auth", "model_not_found", "outage", "peer_offline", "peer_model_not_offered".
std::string_view failure_class_name(FailureClass failure_class);

// The signal that holds the active rule right now, with its current value.
struct TrippingSignal {
    std::string signal;  // e.g. "device.cpu_pct"
    json::Value value;   // boolean, number (null when not finite) or string

    bool operator==(const TrippingSignal&) const = default;
};

// A placement destination that failed recently.
struct FailingDestination {
    // The destination's kind and identifying keys (never a peer's endpoint).
    json::Value destination;
    std::optional<std::string> rule_id;
    std::string failure_class;  // any text is taken when read
    std::optional<std::uint64_t> since;  // UNIX seconds

    bool operator==(const FailingDestination&) const = default;
};

// Which routing policy is in force and how it acts at the moment.
struct RoutingStatusReport {
    std::string policy_id;
    std::string revision;
    bool override_active = false;
    std::optional<std::string> active_rule_id;
    std::optional<TrippingSignal> tripping;
    std::optional<std::string> last_placement;  // "local", "peer" or "cloud"
    std::vector<FailingDestination> failing_destinations;

    bool operator==(const RoutingStatusReport&) const = default;
};

constexpr auto json_declare(json::Tag<TrippingSignal>) {
    using json::required;
    return json::record<TrippingSignal>("TrippingSignal",
                                        required("signal", &TrippingSignal::signal),
                                        required("value", &TrippingSignal::value));
}

constexpr auto json_declare(json::Tag<FailingDestination>) {
    using json::required, json::optional;
    return json::record<FailingDestination>("FailingDestination",
                                            required("destination", &FailingDestination::destination),
                                            optional("rule_id", &FailingDestination::rule_id),
                                            required("failure_class", &FailingDestination::failure_class),
                                            optional("since", &FailingDestination::since).left_out_when_none());
}

constexpr auto json_declare(json::Tag<RoutingStatusReport>) {
    using json::required, json::optional, json::defaulted;
    return json::record<RoutingStatusReport>(
        "RoutingStatusReport",
        required("policy_id", &RoutingStatusReport::policy_id),
        required("revision", &RoutingStatusReport::revision),
        required("override_active", &RoutingStatusReport::override_active),
        optional("active_rule_id", &RoutingStatusReport::active_rule_id),
        optional("tripping", &RoutingStatusReport::tripping),
        optional("last_placement", &RoutingStatusReport::last_placement),
        defaulted("failing_destinations", &RoutingStatusReport::failing_destinations).left_out_when_empty());
}

// The reduced form a failing destination is reported in: its kind and identifying keys, in
// byte order of the keys ({"key_id","kind","model","provider"} or {"device_id","kind","model"}).
// A peer's endpoint is left out, and the device itself is never reported: none for it.
std::optional<json::Value> failing_destination_value(const Destination& destination);

// The debug rendering shown in the command line's message for an unexpected agent reply.
std::string format_routing_status_debug(const std::optional<RoutingStatusReport>& report);

}  // namespace qelt_core::routing
