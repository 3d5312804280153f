#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "desired/records.hpp"
#include "foundation/time_text.hpp"
#include "serve/serve_sample.hpp"
#include "session/session_record.hpp"
#include "transport/messages.hpp"

// The serving-usage record published for every completion the local API served.
namespace qelt_core::daemon {

// The results key prefix and the record for one completion, or none: without a session, for
// a local completion whose alias no single serving pipeline has, or when the start or end
// time cannot be written (outside years 0 to 9999, or a duration that is no measurement).
// Local completions go under their pipeline's results key, peer and cloud ones under the
// model ids "peer" and "cloud". The caller publishes with publish_model_result.
std::optional<std::pair<std::string, transport::ModelResult>> telemetry_publish_build(
    const desired::DesiredState& desired, const std::optional<session::Session>& session,
    const serve::ServeSample& sample);

using qelt_core::format_rfc3339_utc;

}  // namespace qelt_core::daemon
