/*
 * Turns recent completions and one device sample into the figures a metrics tick reports and the
 * signals routing conditions read. Completions update a recorder in which speed, first-token time
 * and model each carry their own instant, so each goes stale separately. A tick takes the fresh
 * figures, writes them into the device sample and derives the signals from that sample. A missing
 * figure travels as -1 or 0 until the signals are built, where it is left out. The caller owns the
 * recorder and passes in the time.
 */
#include "daemon/metrics.hpp"

#include <cmath>

#include "foundation/log.hpp"

namespace qelt_core::daemon {
namespace {

// The age is cut to whole seconds before the comparison: 29.9 s counts as 29 and is fresh, 30.0 s
// is stale.
bool fresh(Clock::Instant at, Clock::Instant now) {
    if (at > now) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) < kServingFreshness;
}

// NaN is dropped even where the caller passes true, so a condition finds the signal missing rather
// than a number that compares false with everything.
void put_number(RoutingSignals& signals, const char* name, double value, bool present) {
    if (std::isnan(value) || !present) return;
    signals.emplace(name, routing::Scalar(value));
}

}  // namespace

ServingMetrics new_serving_metrics(Clock::Instant now) {
    ServingMetrics recorder;
    recorder.tps_at = recorder.ttft_at = recorder.last_at = now;
    return recorder;
}

// The scan goes on after the first match, because only a second match shows that the alias is
// ambiguous.
std::optional<std::string> serving_pipeline_for_alias(const desired::DesiredState& desired, std::string_view alias) {
    std::optional<std::string> found;
    for (const auto& entry : desired.pipelines) {
        const auto* lm = std::get_if<desired::LanguageModel>(&entry.pipeline);
        if (!lm || !lm->serving || desired::pipeline_alias(entry.pipeline) != alias) continue;
        if (found) {
            log::warn(kMetricsTarget, "multiple active pipelines share a serving alias; reporting serving_pipeline_id as null",
                      {log::field("alias", alias)});
            return std::nullopt;
        }
        found = lm->pipeline_id;
    }
    return found;
}

void record_serving_metrics(ServingMetrics& recorder, const serve::ServeSample& sample,
                            const desired::DesiredState& desired, Clock::Instant now) {
    // Must run before the model is overwritten below. Without the reset, a new model whose first
    // sample lacks a figure would be shown with its predecessor's.
    if (!recorder.model || *recorder.model != sample.model) {
        recorder.tokens_per_second = 0;
        recorder.ttft_ms.reset();
    }
    recorder.model = sample.model;
    recorder.last_at = now;
    // 120 tokens over 4 s give 30 tokens per second. A sample without a count or with a zero
    // duration leaves the earlier figure and its instant alone, so that figure ages out normally.
    if (sample.completion_tokens && sample.duration_secs > 0) {
        recorder.tokens_per_second =
            static_cast<float>(*sample.completion_tokens) / static_cast<float>(sample.duration_secs);
        recorder.tps_at = now;
    }
    if (sample.ttft_ms) {
        recorder.ttft_ms = sample.ttft_ms;
        recorder.ttft_at = now;
    }
    // A completion served elsewhere clears the id, so it never stays paired with a model this
    // device did not serve.
    recorder.serving_pipeline_id =
        sample.location == "local" ? serving_pipeline_for_alias(desired, sample.model) : std::nullopt;
}

ServingValues fresh_serving_values(const ServingMetrics& recorder, Clock::Instant now) {
    ServingValues values;
    if (fresh(recorder.tps_at, now)) values.tokens_per_second = recorder.tokens_per_second;
    if (recorder.ttft_ms && fresh(recorder.ttft_at, now)) values.ttft_ms = *recorder.ttft_ms;
    if (fresh(recorder.last_at, now)) {
        values.serving_model = recorder.model;
        values.serving_pipeline_id = recorder.serving_pipeline_id;
    }
    return values;
}

transport::MetricsSample metrics_sample(telemetry::DeviceSampler& sampler, const ServingValues& serving,
                                        std::optional<std::string> serving_endpoint) {
    transport::MetricsSample sample = sampler.sample_gpu_and_power();
    sample.tokens_per_second = serving.tokens_per_second;
    sample.ttft_ms = serving.ttft_ms;
    sample.serving_model = serving.serving_model;
    sample.serving_pipeline_id = serving.serving_pipeline_id;
    sample.serving_endpoint = std::move(serving_endpoint);
    // The routing part depends on signals derived from this very sample, so the tick fills it in
    // afterwards.
    sample.routing.reset();
    return sample;
}

RoutingSignals routing_signals(const transport::MetricsSample& s) {
    RoutingSignals signals;
    put_number(signals, "device.cpu_pct", s.cpu_usage, true);
    put_number(signals, "device.ram_headroom_gb", s.ram_headroom_gb, true);
    // Negative readings here and below count as absent, while a true 0, such as an idle GPU, is
    // kept.
    put_number(signals, "device.temp_c", s.temperature_celsius, s.temperature_celsius >= 0);
    put_number(signals, "device.disk_free_gb", s.storage_available_gb, s.storage_available_gb >= 0);
    put_number(signals, "device.gpu_pct", s.gpu_usage, s.gpu_usage >= 0);
    if (s.power) signals.emplace("device.power", routing::Scalar(*s.power));
    // Zero is what a stale or reset speed looks like, so unlike the readings above it is treated
    // as absent.
    put_number(signals, "llm.tok_s", s.tokens_per_second, s.tokens_per_second > 0);
    put_number(signals, "llm.ttft_ms", s.ttft_ms, s.ttft_ms >= 0);
    return signals;
}

std::vector<routing::FailingDestination> failing_destinations_for_status(
    const std::vector<routing::FailingSnapshotEntry>& entries, Clock::Instant now, Clock::WallTime wall_now) {
    std::vector<routing::FailingDestination> failing;
    for (const auto& entry : entries) {
        auto destination = routing::destination_to_json(entry.destination);
        if (!destination) continue;
        failing.push_back(routing::FailingDestination{std::move(*destination), entry.rule_id,
                                                      std::string(routing::failure_class_name(entry.failure_class)),
                                                      unix_secs_of_instant(entry.first_failure, now, wall_now)});
    }
    return failing;
}

// A monotonic instant has no calendar date, so its age is subtracted from the wall clock: a
// failure 90 s ago at wall time 1700000000 gives 1699999910. An instant ahead of now has age zero
// and yields the wall time itself.
std::optional<std::uint64_t> unix_secs_of_instant(Clock::Instant instant, Clock::Instant now, Clock::WallTime wall_now) {
    const auto age = now > instant ? now - instant : Clock::Duration::zero();
    const auto at = wall_now - std::chrono::duration_cast<Clock::WallTime::duration>(age);
    const auto since = at.time_since_epoch();
    // A negative count would wrap to a huge number in the unsigned cast below.
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void warn_device_unknown(bool headless) {
    log::error("qelt_core::daemon::connection",
               headless ? "Control no longer knows this device; register it again with: quorvane register "
                          "--registration-key <key>"
                        : "Control no longer knows this device; set it up again in the app");
}

std::chrono::seconds metrics_period(std::optional<std::uint64_t> telemetry_interval_secs) {
    if (!telemetry_interval_secs || *telemetry_interval_secs == 0) return std::chrono::seconds(5);
    // The cap is applied to the unsigned value, before the conversion to signed seconds, so a huge
    // interval cannot turn negative; 7200 becomes 3600.
    return std::chrono::seconds(std::min<std::uint64_t>(*telemetry_interval_secs, 3600));
}

}  // namespace qelt_core::daemon
