#include "routing/status_report.hpp"

#include "debug_text.hpp"

namespace qelt_core::routing {

std::string_view failure_class_name(FailureClass failure_class) {
    switch (failure_class) {
        case FailureClass::Auth: return "auth";
        case FailureClass::ModelNotFound: return "model_not_found";
        case FailureClass::Outage: return "outage";
        case FailureClass::PeerOffline: return "peer_offline";
        case FailureClass::PeerModelNotOffered: return "peer_model_not_offered";
    }
    return "outage";
}

std::string format_routing_status_debug(const std::optional<RoutingStatusReport>& report) {
    return debug::render(report);
}

}  // namespace qelt_core::routing
