#pragma once

#include <optional>
#include <string_view>

#include "foundation/clock.hpp"
#include "routing/breaker.hpp"
#include "serve/api.hpp"

// The gateway's answer when the local engine cannot take a request now: at once, complete,
// with an OpenAI-style error body that names the model and the engine's state, so that a
// client neither hangs on a silent engine nor guesses from an empty reply.
namespace qelt_core::serve {

// Whether a local attempt is to be answered by readiness_reply instead of being sent: the
// supervisor says the engine is idle, starting, failed or in a crash loop.
bool local_engine_unready(routing::LocalEnginePhase phase);

// 503 with Retry-After for a starting engine ("model {m} is starting (for {n} s); retry
// shortly"), one that failed or is in a crash loop (with the reason), and "no model is being
// served" when nothing is deployed. `model` is the request's own "model", when it named one.
ApiReply readiness_reply(const routing::LocalEngineState& state, std::optional<std::string_view> model,
                         Clock::Instant now);

// 503 for a destination refused by its open circuit breaker.
ApiReply breaker_open_reply();

// 502 when no destination gave any reply.
ApiReply no_upstream_reply();

}  // namespace qelt_core::serve
