#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desired/records.hpp"
#include "foundation/error.hpp"
#include "foundation/paths.hpp"
#include "json/value.hpp"
#include "transport/messages.hpp"

// The daemon's desired state on disk (state/desired.json) and the lookups and views built
// on it. The live value belongs to the daemon's main task; everyone else gets copies.
namespace qelt_core::desired {

inline constexpr std::string_view kDesiredTarget = "qelt_core::state::desired";

// No pipelines, the local route, no policy, no interval, peer serving off.
DesiredState fresh_desired_state();

// The stored desired state, every entry with both flags false; the fresh state when the
// file does not exist (nothing is written then). A file that does not parse is moved aside
// to "desired.json.corrupt-<unix seconds>" with the warning "desired state unreadable;
// starting fresh" (fields `error` and `kept_as`) and the fresh state is returned, so the
// next save cannot destroy what the file held. Any other read failure, or a failure to
// move the unreadable file aside, is Io.
Result<DesiredState> desired_state_load(const Root& root);

// Writes the whole state (never its flags) to state/desired.json through the atomic
// writer, owner-only and durable. A failed save leaves the previous file intact.
Status desired_state_save(const DesiredState& state, const Root& root);

// desired_state_save for the one writer of the file (the daemon), which remembers in `durable`
// what its last save made durable. A save whose bytes equal those, while the file is still
// that very file, writes nothing: most commands (STATUS above all) change nothing, and the
// write with its two fsyncs is what they would cost. A failed save forgets what was durable,
// so the next one writes again and reports its own failure; so does a file that was removed
// or replaced behind the writer's back.
Status desired_state_save(const DesiredState& state, const Root& root, std::optional<DurableDesiredFile>& durable);

// desired_state_save, unless the file already holds exactly the bytes it would write. The
// start-up save rewrites a file of an older shape in the current one; when nothing changed it
// writes nothing, so that a full disk does not keep the agent from starting.
Status desired_state_save_if_changed(const DesiredState& state, const Root& root);

// True when `name` can only name a file directly inside models/: not empty, no "/", "\"
// or NUL byte, and not "." or "..".
bool is_safe_model_name(std::string_view name);

// The one way to form a model's path: R/models/<name>, or InvalidCommand "unsafe
// model_name: {}" when the name could point anywhere else.
Result<std::filesystem::path> model_file_for(const Root& root, std::string_view model_name);

// Whether the file at `path` is a usable model: a regular file (links followed) that is not
// empty and, when the catalogue's size is known, of exactly that size. Anything else (an
// empty file left by a crash, a directory, a truncated copy) has to be downloaded again.
bool is_installed_model_file(const std::filesystem::path& path,
                             std::optional<std::uint64_t> expected_size = std::nullopt);

// Sets `installed` from the models directory and `active` to installed-and-served (a serving
// kind with its serving section); an unsafe model name is never installed.
void mark_installed_pipelines(DesiredState& state, const Root& root);

// The first entry with this pipeline id, compared byte for byte.
PipelineEntry* find_pipeline(DesiredState& state, std::string_view pipeline_id);
const PipelineEntry* find_pipeline(const DesiredState& state, std::string_view pipeline_id);

// Whether a pipeline has a serving section (false for classifiers, which have none).
bool has_serving_section(const Pipeline& pipeline);
bool is_classifier(const Pipeline& pipeline);

// The model status of one entry as the bus shows it; pid 1 and serving_pid 1 mark a process
// that is meant to run, not a process id.
transport::ModelStatusMessage serving_endpoint(const PipelineEntry& entry);

// A desired state from a legacy installation's configuration document: its language-model
// pipelines, installed when their file is a usable model in `models_dir`, never active.
DesiredState desired_state_from_legacy(const json::Value& legacy, const std::filesystem::path& models_dir);

// The serving aliases of the installed, served language models; empty when there are more of
// them than `limit` (the models that fit resident), so that a peer cannot evict the one in use.
std::set<std::string> collect_peer_offers(const DesiredState& desired, std::uint32_t limit);

}  // namespace qelt_core::desired
