#pragma once

#include <map>
#include <string>
#include <string_view>

#include "control/replies.hpp"

namespace qelt_core::daemon {

// The state word shown beside a served model, from the model-switching proxy's status value:
// "ready"/"loaded" give "loaded", "loading"/"starting" give "loading", anything else "idle".
std::string_view map_engine_state(std::string_view proxy_status);

// The state word of every listed model by id. Entries without a status are skipped; of two
// entries with the same id the later one counts.
std::map<std::string, std::string> model_states_from_list(const control::proxy::List& list);

}  // namespace qelt_core::daemon
