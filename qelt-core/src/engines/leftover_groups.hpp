#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/paths.hpp"

// Each sidecar's process group is written down under state/ while it runs, so that a run of
// the agent that was killed outright (its sidecars die with it, but what they started, such
// as llama-swap's llama-server processes, would live on in the old group and keep its ports)
// is cleaned up by the next run before any engine starts.
namespace qelt_core::engines {

// R/state/<engine>.group: "<group id> <leader start ticks> <boot id>".
std::filesystem::path group_record_path(const Root& root, std::string_view engine);

// Writes the record of a group just started (owner-only); a failure is logged, never fatal:
// the engine still runs.
void record_group(const std::filesystem::path& record, int pgid);

// Removes the record of a group that was stopped; never fails.
void forget_group(const std::filesystem::path& record);

// Ends every group an earlier run recorded and did not stop: SIGTERM to the group, up to
// `grace` for its members to go, then SIGKILL ("ended processes an earlier run left behind",
// fields `engine`, `group`). A record from another boot, or whose group's leader id now
// belongs to a process started later than the recorded one, names someone else's group and
// is only removed. Blocking: for the pool. Always succeeds.
Status end_leftover_groups(const Root& root, std::chrono::milliseconds grace);

}  // namespace qelt_core::engines
