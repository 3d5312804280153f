#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/handle.hpp"
#include "desired/records.hpp"
#include "foundation/paths.hpp"
#include "foundation/watch.hpp"
#include "routing/status_report.hpp"
#include "session/session_record.hpp"
#include "status/health.hpp"
#include "status/status_record.hpp"

// The agent's one current status::StatusSnapshot: rebuilt from the daemon's state at every refresh,
// and published on the status watch and stored in state/status.json only when it changed.
//
// Use in the main loop: refresh_status(handle, state, connection.connected()) at every refresh
// point (connected false at shutdown). The pieces below it are for tests and other callers.
namespace qelt_core::daemon {

inline constexpr std::uint64_t kLowDiskBytes = 524'288'000;
inline constexpr std::uint64_t kProblemVerdictWindowSecs = 600;

// The figures of one running download that the status shows (the daemon's progress table).
struct DownloadFigures {
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;  // 0 while unknown
    double rate = 0.0;              // smoothed, bytes per second
    std::uint8_t last_pct = 0;      // the last percentage published
};

// Everything a snapshot is built from. Absent pointers read as empty (no pipelines, no session,
// no reports); the caller owns what they point at for the duration of the call.
struct StatusInputs {
    const Root* root = nullptr;  // required: model files are looked at under it
    bool headless = true;
    bool connected = false;      // a bus Transport is held (false at shutdown)
    const desired::DesiredState* desired = nullptr;
    const std::optional<session::Session>* session = nullptr;
    const std::optional<std::string>* update_available = nullptr;
    const std::vector<status::EngineHealth>* engine_reports = nullptr;
    const std::optional<std::string>* lan_api = nullptr;
    const std::map<std::string, std::string>* llm_models = nullptr;  // alias to "loaded"/"loading"/"idle"
    const std::optional<routing::RoutingStatusReport>* routing_report = nullptr;
    const std::map<std::string, DownloadFigures>* progress = nullptr;  // by pipeline id
    std::optional<std::uint64_t> resume_at_unix;  // a held-back resume of interrupted downloads
    bool device_unknown = false;
    std::optional<std::uint64_t> free_disk_bytes;  // from the last log-folder job
    std::optional<std::vector<status::GpuView>> gpus;      // none until GPU detection has finished
    std::vector<status::Problem> problems;      // telemetry::recent_problems(), newest first
    std::uint64_t now_unix = 0;                    // wall clock, whole seconds (0 before 1970)
};

// The snapshot the status watch starts with: version, edition "headless", phase needs_setup,
// healthy, not connected, the host name and QELT_SERVE_PORT.
status::StatusSnapshot new_status_snapshot();

status::StatusSnapshot build_status_snapshot(const StatusInputs& inputs);
status::AgentPhase agent_phase(const StatusInputs& inputs);
status::ModelView build_model_view(const desired::PipelineEntry& entry, const StatusInputs& inputs);
std::vector<std::string> status_conditions(const StatusInputs& inputs);
status::Health build_health(std::vector<std::string> conditions, std::vector<status::Problem> problems,
                               std::uint64_t now_unix);
status::ProgressView progress_view(const DownloadFigures& figures);

// The machine's host name when the system gives a non-empty UTF-8 one.
std::optional<std::string> status_host_name();

// Brings the watch's snapshot to build_status_snapshot(inputs) in place, field by field, and
// stores it in state/status.json (indented, owner-only, not flushed to disk) when any field
// changed; answers whether one did. A refresh that changes nothing copies nothing. A file that
// cannot be written is passed over silently: the next change tries again.
bool refresh_status(WatchSender<status::StatusSnapshot>& watch, const StatusInputs& inputs);

// The main loop's refresh: the snapshot of the daemon's state with the health layer's recent
// problems and the wall clock of the handle's clock, published when it changed. `gpus` is the
// detected GPU list once GPU detection has one.
bool refresh_status(DaemonHandle& handle, const DaemonState& state, bool connected,
                    std::optional<std::vector<status::GpuView>> gpus = std::nullopt);

}  // namespace qelt_core::daemon
