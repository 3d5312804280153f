/*
 * Reduces the model-switching proxy's status values to three state words, per model id, for the
 * metrics tick to store.
 */
#include "daemon/model_state.hpp"

namespace qelt_core::daemon {

std::string_view map_engine_state(std::string_view proxy_status) {
    // The views returned are string literals, so they outlive the argument.
    if (proxy_status == "ready" || proxy_status == "loaded") return "loaded";
    if (proxy_status == "loading" || proxy_status == "starting") return "loading";
    return "idle";
}

std::map<std::string, std::string> model_states_from_list(const control::proxy::List& list) {
    std::map<std::string, std::string> states;
    for (const auto& entry : list.data) {
        if (!entry.status) continue;
        states.insert_or_assign(entry.id, std::string(map_engine_state(entry.status->value)));
    }
    return states;
}

}  // namespace qelt_core::daemon
