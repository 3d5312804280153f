/*
 * Turns the sample of one served completion into a results key prefix and the record to publish
 * under it. Session, key and times are checked in turn and any failure returns none before the
 * record is begun, so the caller gets both parts or nothing. The model id chosen from the sample's
 * location decides the key, while the record describes the completion itself.
 */
#include "daemon/telemetry_publish.hpp"

#include <cmath>

#include <fmt/format.h>

#include "daemon/metrics.hpp"
#include "transport/bus.hpp"

namespace qelt_core::daemon {
namespace {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// An unknown count is written as null, so its key stays in the metadata and cannot be mistaken for
// a real count of 0.
json::Value optional_count(const std::optional<std::uint64_t>& count) {
    return count ? json::Value(*count) : json::Value(nullptr);
}

}  // namespace

std::optional<std::pair<std::string, transport::ModelResult>> telemetry_publish_build(
    const desired::DesiredState& desired, const std::optional<session::Session>& session,
    const serve::ServeSample& sample) {
    if (!session) return std::nullopt;
    const transport::Transport keys{session->identity.device_id, session->routes};
    std::string model_id = sample.location;
    if (sample.location == "local") {
        auto pipeline = serving_pipeline_for_alias(desired, sample.model);
        if (!pipeline) return std::nullopt;
        model_id = std::move(*pipeline);
    }
    auto prefix = transport::build_model_results_key(keys, model_id);
    if (!prefix) return std::nullopt;

    // A duration that is no measurement (not finite, negative or beyond any calendar) gives
    // no record; the recorder has taken the sample already.
    if (!std::isfinite(sample.duration_secs) || sample.duration_secs < 0 || sample.duration_secs > 1e9)
        return std::nullopt;
    const Nanos start = std::chrono::time_point_cast<std::chrono::nanoseconds>(sample.started_at);
    std::int64_t end_ns = 0;
    // The limit of 1e9 seconds keeps the product within 1e18 ns, which fits in 64 bits (about
    // 9.2e18), so llround stays in range. Adding it to a late start can still overflow, hence the
    // checked addition.
    if (__builtin_add_overflow(start.time_since_epoch().count(), std::llround(sample.duration_secs * 1e9), &end_ns))
        return std::nullopt;
    const Nanos end{std::chrono::nanoseconds(end_ns)};
    auto start_text = format_rfc3339_utc(start);
    auto end_text = format_rfc3339_utc(end);
    if (!start_text || !end_text) return std::nullopt;

    transport::ModelResult record;
    // The sample's own model name stays here even when the key was built from a pipeline id.
    record.model_id = sample.model;
    record.model_type = "generation";
    record.sub_model_type = "text_generation";
    record.model_output_type = "text";
    record.model_output = "stats_only";
    record.model_output_confidence = 1.0F;
    record.model_output_start_time = std::move(*start_text);
    record.model_output_end_time = std::move(*end_text);
    // Rounded to hundredths of a second, so 1.2367 becomes 1.24; the end time above keeps the
    // nanoseconds.
    record.model_output_duration = std::round(sample.duration_secs * 100.0) / 100.0;
    record.model_output_metadata = json::Value(json::Object{
        {"location", json::Value(sample.location)},
        {"prompt_length", json::Value(sample.prompt_length)},
        {"source", json::Value("serving_proxy")},
        {"stream", json::Value(sample.stream)},
        {"token_source", json::Value(sample.token_source)},
        {"tokens_generated", optional_count(sample.completion_tokens)},
        {"tokens_prompt", optional_count(sample.prompt_tokens)},
    });
    return std::make_pair(std::move(*prefix), std::move(record));
}

}  // namespace qelt_core::daemon
