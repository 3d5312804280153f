/*
 * Turns routing failure classes and destinations into the names and JSON values a status report
 * carries, and renders a whole report as debug text; the functions share no state.
 */
#include "routing/status_report.hpp"

#include "json/debug_text.hpp"

namespace qelt_core::routing {

std::string_view failure_class_name(FailureClass failure_class) {
    switch (failure_class) {
        case FailureClass::Auth: return "auth";
        case FailureClass::ModelNotFound: return "model_not_found";
        case FailureClass::Outage: return "outage";
        case FailureClass::PeerOffline: return "peer_offline";
        case FailureClass::PeerModelNotOffered: return "peer_model_not_offered";
    }
    // Reached only by a value outside the enumerators, since the switch has no default; such a
    // value is reported as an outage instead of running off the end.
    return "outage";
}

std::optional<json::Value> failing_destination_value(const Destination& destination) {
    if (const auto* key = std::get_if<KeyDestination>(&destination)) {
        return json::Value(json::Object{
            {"kind", "key"}, {"key_id", key->key_id}, {"provider", key->provider}, {"model", key->model}});
    }
    if (const auto* peer = std::get_if<PeerDestination>(&destination)) {
        return json::Value(json::Object{{"kind", "peer"}, {"device_id", peer->device_id}, {"model", peer->model}});
    }
    return std::nullopt;
}

std::string format_routing_status_debug(const std::optional<RoutingStatusReport>& report) {
    return debug::render(report);
}

}  // namespace qelt_core::routing
