#pragma once

// The status snapshot: the agent's whole visible state. Its one declaration drives every form
// it takes: the indented status file, the compact socket reply and page event, the value tree
// that `status --json` prints, the readers of the clients, and the debug rendering.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "routing/status_report.hpp"
#include "status/health.hpp"

namespace qelt_core::status {

// What the agent is doing as a whole.
enum class AgentPhase : std::uint8_t { NeedsSetup, Idle, Deploying, Serving };

// "NeedsSetup", "Idle", "Deploying", "Serving": the debug rendering and the command line's
// "last known state" line.
std::string_view display_name(AgentPhase phase);

// One engine that has something to report.
struct EngineHealth {
    std::string kind;  // "llm", "stt" or "classify"
    bool running = false;
    std::vector<std::string> models;
    std::map<std::string, std::uint32_t> contexts;  // context size by model
    // How its supervisor sees it: "starting" (health check not yet answered), "serving",
    // "failed" (did not become healthy, with `detail`) or "crash loop" (waiting out the
    // restart back-off after `restarts` exits in a row); empty when nothing is known.
    std::string state;
    std::optional<std::uint64_t> state_secs;  // how long it has been in that state
    std::optional<std::string> detail;
    std::optional<std::uint32_t> restarts;
    std::optional<std::string> last_exit;  // "exit status N" or "signal N"
    // Models it was given but cannot serve, each with the reason ("alias: why").
    std::vector<std::string> skipped;

    bool operator==(const EngineHealth&) const = default;
};

// The enrolled device.
struct DeviceView {
    std::string device_id;
    std::optional<std::string> name;

    bool operator==(const DeviceView&) const = default;
};

// A model download in progress.
struct ProgressView {
    std::string stage;  // "downloading"
    std::uint8_t pct = 0;
    std::optional<std::uint64_t> bytes_per_sec;
    std::optional<std::uint64_t> eta_secs;

    bool operator==(const ProgressView&) const = default;
};

// One GPU found by detection.
struct GpuView {
    std::string device;
    std::string name;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;

    bool operator==(const GpuView&) const = default;
};

// One pipeline of the desired state as the clients see it.
struct ModelView {
    std::string pipeline_id;
    std::string model_name;
    std::optional<std::string> alias;
    bool installed = false;
    bool serving = false;
    std::optional<std::uint16_t> port;
    std::optional<ProgressView> progress;
    std::optional<std::uint32_t> context;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> state;  // "loaded", "loading" or "idle" for a served model
    std::optional<bool> inference;
    std::optional<std::uint64_t> retry_at;  // UNIX seconds

    bool operator==(const ModelView&) const = default;
};

// The agent's complete, externally visible state.
struct StatusSnapshot {
    std::string version;
    std::string edition = "headless";
    AgentPhase phase = AgentPhase::Idle;
    std::vector<EngineHealth> engines;
    std::optional<std::string> update_available;
    std::optional<DeviceView> device;
    std::vector<ModelView> models;
    bool transport_connected = false;
    std::optional<std::string> hostname;
    std::uint16_t serve_port = 8100;
    std::optional<std::string> lan_api;
    std::optional<std::vector<GpuView>> gpus;
    std::optional<routing::RoutingStatusReport> routing;
    status::Health health;

    bool operator==(const StatusSnapshot&) const = default;
};

// The edition a snapshot without "edition" reads as.
std::string default_edition();
// The serve port a snapshot without "serve_port" reads as: QELT_SERVE_PORT, else 8100, looked
// up in the reading process's own environment at the time of the read.
std::uint16_t default_serve_port();

constexpr auto json_declare(json::Tag<AgentPhase>) {
    return json::unit_enum<AgentPhase>("AgentPhase", {{AgentPhase::NeedsSetup, "needs_setup"},
                                                      {AgentPhase::Idle, "idle"},
                                                      {AgentPhase::Deploying, "deploying"},
                                                      {AgentPhase::Serving, "serving"}});
}

constexpr auto json_declare(json::Tag<EngineHealth>) {
    using json::required, json::defaulted;
    return json::record<EngineHealth>("EngineHealth",
                                      required("kind", &EngineHealth::kind),
                                      required("running", &EngineHealth::running),
                                      required("models", &EngineHealth::models),
                                      defaulted("contexts", &EngineHealth::contexts).left_out_when_empty(),
                                      defaulted("state", &EngineHealth::state).left_out_when_empty(),
                                      defaulted("state_secs", &EngineHealth::state_secs).left_out_when_none(),
                                      defaulted("detail", &EngineHealth::detail).left_out_when_none(),
                                      defaulted("restarts", &EngineHealth::restarts).left_out_when_none(),
                                      defaulted("last_exit", &EngineHealth::last_exit).left_out_when_none(),
                                      defaulted("skipped", &EngineHealth::skipped).left_out_when_empty());
}

constexpr auto json_declare(json::Tag<DeviceView>) {
    using json::required, json::defaulted;
    return json::record<DeviceView>("DeviceView",
                                    required("device_id", &DeviceView::device_id),
                                    defaulted("name", &DeviceView::name));
}

constexpr auto json_declare(json::Tag<ProgressView>) {
    using json::required, json::defaulted;
    return json::record<ProgressView>("ProgressView",
                                      required("stage", &ProgressView::stage),
                                      required("pct", &ProgressView::pct),
                                      defaulted("bytes_per_sec", &ProgressView::bytes_per_sec).left_out_when_none(),
                                      defaulted("eta_secs", &ProgressView::eta_secs).left_out_when_none());
}

constexpr auto json_declare(json::Tag<GpuView>) {
    using json::required;
    return json::record<GpuView>("GpuView",
                                 required("device", &GpuView::device),
                                 required("name", &GpuView::name),
                                 required("total_bytes", &GpuView::total_bytes),
                                 required("free_bytes", &GpuView::free_bytes));
}

constexpr auto json_declare(json::Tag<ModelView>) {
    using json::required, json::defaulted;
    return json::record<ModelView>("ModelView",
                                   required("pipeline_id", &ModelView::pipeline_id),
                                   required("model_name", &ModelView::model_name),
                                   defaulted("alias", &ModelView::alias),
                                   required("installed", &ModelView::installed),
                                   required("serving", &ModelView::serving),
                                   defaulted("port", &ModelView::port),
                                   defaulted("progress", &ModelView::progress),
                                   defaulted("context", &ModelView::context).left_out_when_none(),
                                   defaulted("size_bytes", &ModelView::size_bytes).left_out_when_none(),
                                   defaulted("state", &ModelView::state).left_out_when_none(),
                                   defaulted("inference", &ModelView::inference),
                                   defaulted("retry_at", &ModelView::retry_at).left_out_when_none());
}

constexpr auto json_declare(json::Tag<StatusSnapshot>) {
    using json::required, json::optional, json::defaulted;
    using S = StatusSnapshot;
    return json::record<S>("StatusSnapshot",
                           required("version", &S::version),
                           defaulted("edition", &S::edition, +[] { return default_edition(); }),
                           required("phase", &S::phase),
                           required("engines", &S::engines),
                           // Optional in the object form, but its array position must be there.
                           optional("update_available", &S::update_available),
                           defaulted("device", &S::device),
                           defaulted("models", &S::models),
                           defaulted("transport_connected", &S::transport_connected),
                           defaulted("hostname", &S::hostname),
                           defaulted("serve_port", &S::serve_port, +[] { return default_serve_port(); }),
                           defaulted("lan_api", &S::lan_api).left_out_when_none(),
                           defaulted("gpus", &S::gpus).left_out_when_none(),
                           defaulted("routing", &S::routing),
                           defaulted("health", &S::health));
}

// ---- writers -------------------------------------------------------------------------------

// The status file `state/status.json`: indented, two spaces a level, no final line feed.
std::string write_status_snapshot(const StatusSnapshot& snapshot);
// The compact form appended to `out`: socket replies and the pages' status event.
void write_status_snapshot_compact(const StatusSnapshot& snapshot, std::string& out);
// The compact form in a new text: the pages' `status` command.
std::string status_snapshot_to_json_string(const StatusSnapshot& snapshot);
// The indented form appended to `out` (the diagnostics bundle).
void write_status_snapshot_pretty(const StatusSnapshot& snapshot, std::string& out);
// The value tree that `status --json` prints; its objects hold their keys in byte order.
json::Value status_snapshot_to_value(const StatusSnapshot& snapshot);
// "StatusSnapshot { version: \"2.0.0\", … }".
std::string format_status_snapshot_debug(const StatusSnapshot& snapshot);

// ---- readers -------------------------------------------------------------------------------

// Reads the whole status file (or a snapshot text); only whitespace may follow the value.
std::expected<StatusSnapshot, json::JsonError> parse_status_snapshot(std::string_view bytes);

// The daemon's start-up failure when `state/test-crash` holds the running version.
std::string_view test_crash_marker_text();

}  // namespace qelt_core::status
