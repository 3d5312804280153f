#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desired/records.hpp"
#include "foundation/clock.hpp"
#include "routing/breaker.hpp"
#include "routing/policy.hpp"
#include "routing/router.hpp"
#include "routing/status_report.hpp"
#include "serve/serve_sample.hpp"
#include "telemetry/device_sampler.hpp"
#include "transport/messages.hpp"

// What the device and its serving are doing, once per metrics tick: the device figures, the
// recent serving figures, the routing signals for the policy and the routing part of the
// status. Log target of this module: "qelt_core::daemon::metrics".
namespace qelt_core::daemon {

inline constexpr std::string_view kMetricsTarget = "qelt_core::daemon::metrics";
inline constexpr std::chrono::seconds kServingFreshness{30};

// The recorder of the most recent completions, owned by the main loop.
struct ServingMetrics {
    std::optional<double> ttft_ms;
    std::optional<std::string> model;
    std::optional<std::string> serving_pipeline_id;
    float tokens_per_second = 0;
    Clock::Instant tps_at{};
    Clock::Instant ttft_at{};
    Clock::Instant last_at{};
};

// An empty recorder whose instants are all `now`.
ServingMetrics new_serving_metrics(Clock::Instant now);

// Records one completion: another model resets the figures first; a completion count over a
// positive duration gives the tokens per second (32-bit floats); a local completion names
// its pipeline.
void record_serving_metrics(ServingMetrics& recorder, const serve::ServeSample& sample,
                            const desired::DesiredState& desired, Clock::Instant now);

// The pipeline serving an alias: the first language model with a serving section whose alias
// matches; none when none does, or (with a warning) when a later one shares the alias.
std::optional<std::string> serving_pipeline_for_alias(const desired::DesiredState& desired, std::string_view alias);

// The recorder's figures for one tick: each only while recorded less than 30 whole seconds
// ago (or ahead of now); else 0 tokens per second, -1 ms and no model.
struct ServingValues {
    float tokens_per_second = 0;
    double ttft_ms = -1;
    std::optional<std::string> serving_model;
    std::optional<std::string> serving_pipeline_id;
};
ServingValues fresh_serving_values(const ServingMetrics& recorder, Clock::Instant now);

// The blocking sample job: the device figures with the serving values and the endpoint peers
// reach this device at (advertise_url of the LAN-bound flag and the serve port); `routing`
// stays absent.
transport::MetricsSample metrics_sample(telemetry::DeviceSampler& sampler, const ServingValues& serving,
                                        std::optional<std::string> serving_endpoint);

// The values routing conditions read, by signal name: "device.cpu_pct",
// "device.ram_headroom_gb", "device.temp_c", "device.disk_free_gb", "device.gpu_pct",
// "device.power", "llm.tok_s", "llm.ttft_ms" (each only when it has a meaningful value).
using RoutingSignals = routing::SignalSnapshot;
RoutingSignals routing_signals(const transport::MetricsSample& sample);

// The breaker's long-failing destinations as the routing status lists them: the destination's
// identifying JSON (the device's own failures are left out), the rule, the class name and the
// wall-clock UNIX seconds of the first failure, taken back from now by its monotonic age.
std::vector<routing::FailingDestination> failing_destinations_for_status(
    const std::vector<routing::FailingSnapshotEntry>& entries, Clock::Instant now, Clock::WallTime wall_now);

// The wall-clock UNIX seconds of a monotonic instant; none before 1970.
std::optional<std::uint64_t> unix_secs_of_instant(Clock::Instant instant, Clock::Instant now, Clock::WallTime wall_now);

// The error line for a device the control plane no longer knows (target
// "qelt_core::daemon::connection"); its text tells a headless user which command to run.
void warn_device_unknown(bool headless);

// The metrics timer's period: 5 s when the interval is unset or 0, else at most 3600 s.
std::chrono::seconds metrics_period(std::optional<std::uint64_t> telemetry_interval_secs);

}  // namespace qelt_core::daemon
