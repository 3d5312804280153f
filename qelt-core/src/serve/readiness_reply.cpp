/*
 * Turns the local engine's phase into a complete error reply. One function tells whether a phase
 * calls for such a reply, another builds it from the engine's state, the model's name and the time
 * spent in that state. The replies for an open breaker and for no upstream have fixed texts and
 * depend on no state.
 */
#include "serve/readiness_reply.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qelt_core::serve {
namespace bhttp = boost::beast::http;
using routing::LocalEnginePhase;

namespace {

constexpr std::string_view kUnavailableType = "service_unavailable";

// An empty name counts as none. Without a name the state's models are joined, so "a" and "b" read
// "a, b", and with no models a general phrase stands in.
std::string model_text(const routing::LocalEngineState& state, std::optional<std::string_view> model) {
    if (model && !model->empty()) return std::string(*model);
    if (!state.models.empty()) return fmt::format("{}", fmt::join(state.models, ", "));
    return "the local model";
}

ApiReply with_retry_after(ApiReply reply, std::chrono::seconds after) {
    reply.headers.set(bhttp::field::retry_after, std::to_string(after.count()));
    return reply;
}

}  // namespace

bool local_engine_unready(LocalEnginePhase phase) {
    return phase == LocalEnginePhase::idle || phase == LocalEnginePhase::starting || phase == LocalEnginePhase::failed ||
           phase == LocalEnginePhase::crash_loop;
}

ApiReply readiness_reply(const routing::LocalEngineState& state, std::optional<std::string_view> model,
                         Clock::Instant now) {
    const std::string name = model_text(state, model);
    // Clamped at zero, so a `since` later than `now` gives 0 s and not a negative age. The cast
    // drops fractions: 2.9 s reads as 2.
    const auto for_seconds = std::chrono::duration_cast<std::chrono::seconds>(std::max(now - state.since, Clock::Duration::zero()));
    switch (state.phase) {
        case LocalEnginePhase::idle:
            // No Retry-After here, unlike the other phases: waiting alone gives the client nothing
            // to come back for.
            return error_reply(503, "no model is being served", kUnavailableType, "no_model_served");
        case LocalEnginePhase::starting:
            return with_retry_after(
                error_reply(503, fmt::format("model {} is starting (for {} s); retry shortly", name, for_seconds.count()),
                            kUnavailableType, "model_starting"),
                std::chrono::seconds(2));
        case LocalEnginePhase::crash_loop:
            return with_retry_after(error_reply(503, fmt::format("model {} is unavailable: its engine is in a crash loop ({})", name, state.detail),
                                                kUnavailableType, "engine_crash_loop"),
                                    std::chrono::seconds(30));
        // Of the phases `local_engine_unready` accepts, only `failed` lands here, but a call with
        // any other phase would be answered as a failure too.
        default:
            return with_retry_after(error_reply(503, fmt::format("model {} is unavailable: its engine failed ({})", name, state.detail),
                                                kUnavailableType, "engine_failed"),
                                    std::chrono::seconds(30));
    }
}

ApiReply breaker_open_reply() {
    return with_retry_after(error_reply(503, "the destination keeps failing; its circuit breaker is open", kUnavailableType,
                                        "circuit_open"),
                            std::chrono::seconds(5));
}

ApiReply no_upstream_reply() { return error_reply(502, "no destination answered the request", "upstream_error", "bad_gateway"); }

}  // namespace qelt_core::serve
