#include "daemon/metrics_tick.hpp"

#include <mutex>

#include <fmt/format.h>

#include "control/replies.hpp"
#include "daemon/model_state.hpp"
#include "daemon/status.hpp"
#include "foundation/blocking.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"

namespace qelt_core::daemon {
namespace asio = boost::asio;
namespace {

bool llm_engine_running(const std::vector<status::EngineHealth>& reports) {
    for (const auto& report : reports)
        if (report.kind == "llm" && report.running) return true;
    return false;
}

asio::awaitable<std::map<std::string, std::string>> local_model_states(transport::http::Client client) {
    transport::http::Request request("GET", fmt::format("http://127.0.0.1:{}/v1/models", llm_backend_port()));
    request.timeout = std::chrono::duration_cast<transport::http::Duration>(kLoopbackRequestLimit);
    request.connect_timeout = request.timeout;
    auto reply = co_await client.stream(std::move(request));
    if (!reply || reply->status() < 200 || reply->status() > 299) co_return std::map<std::string, std::string>{};
    if (reply->content_length() && *reply->content_length() > kLocalModelListLimit)
        co_return std::map<std::string, std::string>{};
    // One byte over the limit tells a list that is too long from one that just fits.
    auto body = co_await reply->read_body(kLocalModelListLimit + 1);
    if (!body || body->size() > kLocalModelListLimit) co_return std::map<std::string, std::string>{};
    auto list = control::parse_model_list_reply(*body);
    if (!list) co_return std::map<std::string, std::string>{};
    co_return model_states_from_list(*list);
}

std::uint64_t wall_nanos(const Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// The sample job's work, a class of its own rather than a capturing lambda (the g++ 12
// awaiting rule, foundation/blocking.hpp).
struct SampleJob {
    std::shared_ptr<telemetry::DeviceSampler> sampler;
    ServingValues serving;
    std::optional<std::string> endpoint;
    Result<transport::MetricsSample> operator()() {
        if (!sampler) return fail(CoreError::message("no telemetry collector"));
        return metrics_sample(*sampler, serving, endpoint);
    }
};

}  // namespace

asio::awaitable<void> run_metrics_tick(DaemonHandle& handle, DaemonState& state,
                                       std::optional<transport::Transport> transport, ServingMetrics& recorder,
                                       MetricsTickServices& services) {
    Clock& clock = *handle.options.clock;

    // The log folder (trimming and the free-disk gauge), on every tick.
    if (services.maintain_logs) co_await services.maintain_logs();

    // The figures of this tick.
    const ServingValues serving = fresh_serving_values(recorder, clock.now());
    const std::uint16_t port = serve_port();
    const bool lan_bound = services.lan_bound ? services.lan_bound() : false;

    // What the local model-switching proxy has loaded.
    std::map<std::string, std::string> states;
    if (services.loopback_http && llm_engine_running(state.engine_reports))
        states = co_await local_model_states(*services.loopback_http);
    state.llm_models = std::move(states);

    // One device sample on the blocking pool.
    std::optional<std::string> endpoint = services.advertise ? services.advertise(lan_bound, port) : std::nullopt;
    SampleJob job{services.sampler, serving, std::move(endpoint)};
    auto sampled = co_await run_blocking(handle.blocking_executor(), std::move(job));
    if (!sampled) {
        log::debug(kMetricsTarget, "metrics collect task failed", {log::field("error", sampled.error().text())});
        co_return;
    }
    transport::MetricsSample sample = std::move(*sampled);

    // The LAN API address follows the sample.
    if (sample.serving_endpoint) state.lan_api = *sample.serving_endpoint + "/v1";
    else state.lan_api.reset();

    // Routing: the signals, the router's status and the breaker's failing destinations.
    auto signals = std::make_shared<const RoutingSignals>(routing_signals(sample));
    const Clock::Instant now = clock.now();
    std::optional<routing::RoutingStatusReport> report;
    if (services.router) {
        // The report reads the states this evaluation leaves.
        routing::evaluate_routing_rules(*services.router, now, *signals);
        report = routing::report_routing_status(*services.router, now, *signals);
    }
    if (report) {
        if (services.failing_destinations)
            report->failing_destinations = services.failing_destinations(now, kFailingDestinationWindow);
        sample.routing = report;
        state.routing_report = std::move(report);
    } else {
        sample.routing.reset();
        state.routing_report.reset();
    }

    // The status, whether or not the bus is up.
    refresh_status(handle, state, transport::bus_link_up(transport));

    // The signals for the routing conditions of the serving gateway.
    if (services.signals) services.signals->send(std::move(signals));

    // The sample on the bus.
    if (!transport) co_return;
    const auto key = transport::build_metrics_key(*transport, wall_nanos(clock));
    std::string payload;
    payload.reserve(128);
    transport::write_metrics_sample(sample, payload);
    if (auto put = transport::put_on_bus(transport, key, payload); !put)
        log::debug(kMetricsTarget, "metrics publish failed", {log::field("error", put.error().text())});
}

}  // namespace qelt_core::daemon
