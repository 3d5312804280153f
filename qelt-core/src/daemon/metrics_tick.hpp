#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/handle.hpp"
#include "daemon/metrics.hpp"
#include "foundation/watch.hpp"
#include "routing/status_report.hpp"
#include "transport/bus.hpp"
#include "transport/http/client.hpp"

// One tick of the metrics timer: the log-folder job, the local model list, one device sample
// with the recent serving figures, the routing signals and report, a status refresh and the
// sample on the bus. Never fails: failures are logged at debug level or dropped.
//
// Use in the main loop (source 10), with services built once at start-up:
//   co_await run_metrics_tick(handle, state, connection.transport, recorder, services);
namespace qelt_core::daemon {

// A loopback engine that does not answer within this time is treated as not answering, so
// that the loop is never held up for long.
inline constexpr std::chrono::seconds kLoopbackRequestLimit{2};
inline constexpr std::chrono::seconds kFailingDestinationWindow{180};
// The local proxy's model list is read on every tick; a list longer than this (a runaway or
// foreign server on the port) is treated as unreadable rather than held in memory.
inline constexpr std::size_t kLocalModelListLimit = 1024 * 1024;

using SharedRoutingSignals = std::shared_ptr<const RoutingSignals>;

// What a tick reaches beyond the daemon's state. Every hook may be left empty: the tick then
// goes without that part (no engines, no serving gateway in this build).
struct MetricsTickServices {
    // The device figures (the telemetry collector); without one the tick ends after step 3
    // as when the sample job fails.
    std::shared_ptr<telemetry::DeviceSampler> sampler;
    // The client for the local model-switching proxy at 127.0.0.1:QELT_LLM_BACKEND_PORT.
    std::optional<transport::http::Client> loopback_http;
    // The router: evaluated against each tick's signals, and the routing report is built from it
    // while it holds a policy.
    routing::Router* router = nullptr;
    // The circuit breaker's failing destinations at an instant within the 180-s window.
    std::function<std::vector<routing::FailingDestination>(Clock::Instant, std::chrono::seconds)> failing_destinations;
    // The serving gateway's LAN-bound flag.
    std::function<bool()> lan_bound;
    // The endpoint peers reach this device at (advertise_url) for the flag and the serve port.
    std::function<std::optional<std::string>(bool, std::uint16_t)> advertise;
    // The signal cell the serving gateway reads.
    WatchSender<SharedRoutingSignals>* signals = nullptr;
    // The forced log-folder job (maintain_logs_dir with force).
    std::function<boost::asio::awaitable<void>()> maintain_logs;
};

boost::asio::awaitable<void> run_metrics_tick(DaemonHandle& handle, DaemonState& state,
                                              std::optional<transport::Transport> transport,
                                              ServingMetrics& recorder, MetricsTickServices& services);

}  // namespace qelt_core::daemon
