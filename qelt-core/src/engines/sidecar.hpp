#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "foundation/free_disk_gauge.hpp"
#include "system/process.hpp"

// A sidecar: an outside program an engine (or the agent framework) starts and supervises as
// its child. The child leads a process group of its own and dies with the agent, so that the
// helpers it starts (llama-swap's llama-server processes) never outlive it.
namespace qelt_core::engines {

inline constexpr std::string_view kSidecarTarget = "qelt_core::sidecar";
inline constexpr std::string_view kEnginesTarget = "qelt_core::engines";
inline constexpr std::chrono::seconds kSidecarStopGrace{5};

// One supervised child slot. Owned by one engine and driven from the reconciler's task only.
struct Sidecar {
    explicit Sidecar(std::string engine_name) : engine(std::move(engine_name)) {}
    std::optional<system::Process> child;
    std::string engine;  // "llm", "stt" or "agent": the engine field of its log lines
    // Where the running child's process group is written down (engines/leftover_groups);
    // none: not recorded.
    std::optional<std::filesystem::path> group_record;
};

// Stops what the slot holds, then starts `command` in it ("starting sidecar"). The start's
// error is returned and the slot stays empty.
boost::asio::awaitable<Status> spawn_sidecar(Sidecar& sidecar, system::ProcessSpec command);

// SIGTERM to the child's group, up to 5 s, then SIGKILL with the warning "sidecar didn't exit
// when asked; killing it"; the child is reaped and the slot empty afterwards. Never fails.
boost::asio::awaitable<void> stop_sidecar(Sidecar& sidecar);

// SIGHUP to the running child itself (not its group: its own children would die of it).
// True when delivered ("sidecar reloaded (SIGHUP)").
bool reload_sidecar(Sidecar& sidecar);

// A child is held and has not exited; asks without waiting.
bool sidecar_is_running(Sidecar& sidecar);

// Points the command's standard output and error at the sidecar's log: nowhere when the data
// root's disk has under 500 MiB free by `free_disk` (none, or an unknown figure, never counts) ("disk nearly full; this sidecar's output is not
// logged"); otherwise the log, first moved to "<log>.1" once it is over 10 MiB. The log is
// created owner-only and never through a link; when it cannot be opened the output stays
// the agent's own.
void attach_sidecar_log(system::ProcessSpec& command, const std::filesystem::path& log, const FreeDiskGauge* free_disk);

}  // namespace qelt_core::engines
