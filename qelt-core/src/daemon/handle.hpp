#pragma once

// The records the daemon's parts share: the handle the hosting process builds before it
// spawns the daemon task, the working state the main loop owns, the download tables and the
// watched cells through which other tasks see the daemon's decisions.
//
// The main loop owns DaemonState, the download tables and the bus connection; every other task
// reaches them only through bounded channels and the cells below, so none of them needs a lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "control/client.hpp"
#include "daemon/local_command.hpp"
#include "daemon/serving.hpp"
#include "desired/records.hpp"
#include "foundation/blocking_pool.hpp"
#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "foundation/free_disk_gauge.hpp"
#include "foundation/paths.hpp"
#include "foundation/refusal_log.hpp"
#include "foundation/watch.hpp"
#include "reconciler/model_downloads.hpp"
#include "routing/breaker.hpp"
#include "routing/placement.hpp"
#include "routing/policy.hpp"
#include "routing/router.hpp"
#include "routing/status_report.hpp"
#include "engines/classifier/capture.hpp"
#include "serve/gateway.hpp"
#include "session/session_record.hpp"
#include "status/status_record.hpp"
#include "telemetry/device_sampler.hpp"
#include "transport/http/cancel.hpp"
#include "transport/http/client.hpp"
#include "transport/messages.hpp"
#include "transport/zenoh/session.hpp"
#include "update/commit.hpp"

namespace qelt_core::daemon {

inline constexpr std::string_view kDaemonTarget = "qelt_core::daemon";
inline constexpr std::string_view kAgentVersion = QELT_VERSION;

// One classification of a classifier pipeline, for the bus: its top class and the result
// record that the main loop publishes.
struct ClassifierDetection {
    std::string pipeline_id;
    std::string label;
    float confidence = 0;
    transport::ModelResult result;
};

inline constexpr std::size_t kDetectionChannelCapacity = 64;
using DetectionChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ClassifierDetection)>;


// What the start-up gives the reconciler.
struct ReconcilerInputs {
    Root root;
    boost::asio::any_io_executor blocking;  // the blocking pool for file work
    std::shared_ptr<Clock> clock;
    std::shared_ptr<DetectionChannel> detections;  // the classifier engine's sending side
    std::optional<engines::classifier::CaptureDevices> classifier_capture;  // none: the system's camera and microphone
    std::shared_ptr<const FreeDiskGauge> free_disk;  // the daemon's free-disk figure
    std::shared_ptr<routing::Breaker> breaker;        // the gateway's, told of the local engine's readiness
};
using ReconcilerFactory = std::function<reconciler::ReconcilerHandle(const boost::asio::any_io_executor&, ReconcilerInputs)>;

// What the hosting process may change about a daemon it starts; production uses the defaults.
// Tests hand in a fake clock, the certificate of their TLS fakes and short time limits.
struct DaemonOptions {
    // The time source of the loop's timers, the back-off and the download rate.
    std::shared_ptr<Clock> clock = system_clock();
    // The camera and microphone of the classifier workers; none: the system's (tests feed
    // frames through their own).
    std::optional<engines::classifier::CaptureDevices> classifier_capture;
    // Options of every bus session the daemon opens (time-outs; the clock defaults to `clock`).
    transport::zenoh::SessionOptions bus_options;
    // A CA certificate (PEM text) trusted for TLS bus routers besides the system's.
    std::optional<std::string> bus_tls_root_ca;
    // Options of the control-plane and loopback HTTP clients (tests trust their own CA here).
    transport::http::ClientOptions http_options;
    // How a committed update replaces the process.
    update::Reexec reexec = update::reexec_run;
    // The device figures of the metrics samples; none: no sample is taken (the telemetry
    // collector comes with the engines).
    std::shared_ptr<telemetry::DeviceSampler> device_sampler;
    // Starts the reconciler on the daemon's executor; none: the built-in one.
    ReconcilerFactory reconciler;
    // The serving gateway's port, limits and upstream client; the port from QELT_SERVE_PORT
    // unless set.
    serve::GatewayOptions gateway;
};

// Built by new_daemon_handle and moved into the daemon task; the start-up reads it by reference.
struct DaemonHandle {
    Root root;
    // The daemon publishes every new snapshot here; readers are made by subscribing.
    WatchSender<status::StatusSnapshot> status;
    // The sending side is cloned for the control socket and kept by the host; the main loop
    // receives from it and closes it when it ends, so that later senders learn "channel closed".
    std::shared_ptr<LocalCommandChannel> commands;
    bool headless = false;  // "headless" when set, "desktop" when clear
    DaemonOptions options;
    // File system work, archives and probes run here, never on the loop's threads; its
    // threads come with jobs and end when idle.
    std::shared_ptr<BlockingPool> blocking;
    // The once-only serving warnings and the console's download progress line of this daemon.
    std::shared_ptr<ServingWarnings> serving_warnings = std::make_shared<ServingWarnings>();
    std::shared_ptr<reconciler::ProgressLine> progress_line = std::make_shared<reconciler::ProgressLine>();
    // This daemon's free-disk figure, measured by its log-folder jobs.
    std::shared_ptr<FreeDiskGauge> free_disk = std::make_shared<FreeDiskGauge>();
    // Thrown by the first stop signal: a bus connection being opened then gives up at once
    // instead of waiting for a router that does not answer.
    transport::http::CancelHandle stopping;
    // The warnings about refused or malformed bus input of this daemon and its sessions: one
    // line per kind a minute, each quoting at most 128 bytes of the input.
    std::shared_ptr<log::RefusalWarnings> refusals = std::make_shared<log::RefusalWarnings>();

    boost::asio::any_io_executor blocking_executor() const { return blocking->get_executor(); }
};

inline std::string_view edition_name(bool headless) { return headless ? "headless" : "desktop"; }

// One model download's progress as the daemon tracks it for the status and the bus reports.
struct ProgressEntry {
    std::optional<Clock::Instant> last_sample_at;  // when the rate was last sampled
    std::uint64_t bytes_at_sample = 0;             // bytes_done at that instant
    double rate = 0.0;                             // smoothed, bytes per second
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;                 // 0 while unknown
    std::uint8_t last_pct = 0;                     // last percentage published
    bool operator==(const ProgressEntry&) const = default;
};

// The running downloads and their progress, both keyed by pipeline id. A download is
// registered when it is handed to the reconciler and unregistered when its end is handled.
struct DownloadTables {
    reconciler::DownloadRegistry running;
    std::map<std::string, ProgressEntry> progress;

    // Cancels every registered download and forgets both tables (a reload to another device).
    // A download always belongs to a pipeline of the desired state or has a progress entry.
    void cancel_all_and_clear(const desired::DesiredState& desired);
};

// The daemon's working state, built by the start-up and owned by the main loop from then on.
struct DaemonState {
    desired::DesiredState desired;  // with each pipeline's installed and active flags
    std::optional<desired::DurableDesiredFile> desired_on_disk;  // what the last save made durable
    // The desired state (flags included) the serving cells and peer offers were last worked out
    // for: a command that leaves it as it is needs neither worked out again.
    std::optional<desired::DesiredState> cells_applied_for;
    std::optional<session::Session> session;
    control::SharedControlClient control_client;
    std::optional<std::string> update_available;  // newest release the control plane reported
    std::vector<status::EngineHealth> engine_reports;      // the reconciler's last engine report
    std::optional<std::string> lan_api;            // "{serving endpoint}/v1" of the last sample
    std::map<std::string, std::string> llm_models;  // model id to "loaded", "loading" or "idle"
    std::optional<routing::RoutingStatusReport> routing_report;
    DownloadTables downloads;
    std::optional<Clock::Instant> resume_at;       // a held-back resume of interrupted downloads
    std::optional<std::uint64_t> resume_at_unix;   // the same time on the wall clock
    // The control plane no longer knows this device: no reconnect attempts until a reload.
    bool device_unknown = false;
    std::optional<Clock::Instant> last_logs_job;   // when the log-folder job last ran
    std::optional<std::uint64_t> free_disk_bytes;  // measured by the last log-folder job
};

// A set shared between the main loop and the serving gateway; replaced whole, never changed.
using SharedNames = std::shared_ptr<const std::set<std::string>>;

// The sending sides of the cells the main loop writes. A value is sent only when it changed,
// so the readers wake only on real changes.
struct DaemonCells {
    WatchSender<control::SharedControlClient> control_client{nullptr};
    WatchSender<routing::Route> route{routing::Route{}};
    WatchSender<std::vector<std::string>> key_ids{std::vector<std::string>{}};
    WatchSender<SharedNames> origins{std::make_shared<const std::set<std::string>>()};
    WatchSender<SharedNames> peer_offers{std::make_shared<const std::set<std::string>>()};
    WatchSender<bool> lan_switch{false};
    // The routing signals of the last metrics sample, read by the serving gateway's plans.
    WatchSender<std::shared_ptr<const routing::SignalSnapshot>> signals{
        std::make_shared<const routing::SignalSnapshot>()};
};


}  // namespace qelt_core::daemon
