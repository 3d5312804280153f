/*
 * Applies a decoded control command to the desired state and says what follows from it: status
 * updates to send, an action for the caller to carry out and a reply text. fold_command picks one
 * fold function per command; these change the state they are given in place, and return their
 * refusals before the first change. fold_and_save runs that on a copy, saves the copy and only
 * then replaces the held state. Nothing is downloaded, started or deleted here; that is left to
 * whoever handles the returned action.
 */
#include "commands/fold.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/deploy_checks.hpp"
#include "commands/transcriber_settings.hpp"
#include "desired/store.hpp"
#include "foundation/settings.hpp"
#include "routing/policy.hpp"

namespace qelt_core::commands {
namespace {

namespace cmd = commands::command;
using transport::ModelStatusMessage;

CoreError refused(std::string text) { return CoreError::invalid_command(std::move(text)); }

CoreError unknown_pipeline(std::string_view id) { return refused(fmt::format("unknown pipeline {}", id)); }

Status check_model_name(std::string_view name) {
    if (!desired::is_safe_model_name(name)) return fail(refused(fmt::format("unsafe model_name: {}", name)));
    return {};
}

// The first other language model served under `alias`.
std::optional<std::string> find_alias_conflict(const std::vector<desired::PipelineEntry>& pipelines,
                                               std::string_view pipeline_id, std::string_view alias) {
    for (const auto& entry : pipelines) {
        const desired::Pipeline& p = entry.pipeline;
        // A pipeline never conflicts with itself, so sending a configuration again with its alias
        // unchanged passes.
        if (p.pipeline_id() == pipeline_id) continue;
        // A language model without a serving section is not served under any name, so it does not
        // block the alias.
        if (!std::holds_alternative<desired::LanguageModel>(p) || !desired::has_serving_section(p)) continue;
        if (desired::pipeline_alias(p) == alias) return p.pipeline_id();
    }
    return std::nullopt;
}

CoreError alias_taken(std::string_view alias, std::string_view other) {
    return refused(fmt::format("serving alias '{}' is already served by language-model pipeline {}", alias, other));
}

// Two served language models under one alias would make the name ambiguous for the gateway;
// transcribers and classifiers are reached by other routes and never conflict.
Status check_alias_unique(const std::vector<desired::PipelineEntry>& pipelines, const desired::Pipeline& config) {
    if (!std::holds_alternative<desired::LanguageModel>(config) || !desired::has_serving_section(config)) return {};
    const std::string alias = desired::pipeline_alias(config);
    if (auto other = find_alias_conflict(pipelines, config.pipeline_id(), alias)) {
        return fail(alias_taken(alias, *other));
    }
    return {};
}

// Replaces the whole entry, flags included, or appends a new one. Appending may move the vector's
// elements, so a pointer obtained from find_pipeline earlier must not be used after this call.
void upsert_pipeline(desired::DesiredState& state, desired::PipelineEntry entry) {
    if (desired::PipelineEntry* existing = desired::find_pipeline(state, entry.pipeline.pipeline_id())) {
        *existing = std::move(entry);
        return;
    }
    state.pipelines.push_back(std::move(entry));
}

// A serving kind gets (or keeps) its serving section under `alias`, or loses it without one;
// a classifier has no section and is left as it is.
void set_serving_alias(desired::Pipeline& pipeline, std::optional<std::string> alias) {
    if (auto* llm = std::get_if<desired::LanguageModel>(&pipeline)) {
        if (!alias) {
            llm->serving.reset();
        } else if (llm->serving) {
            // Only the alias changes; the section's other settings stay. A section created in the
            // branch below starts with defaults for them.
            llm->serving->alias = std::move(*alias);
        } else {
            llm->serving = desired::Serving{std::move(*alias), {}};
        }
    } else if (auto* stt = std::get_if<desired::AudioTranscriber>(&pipeline)) {
        if (!alias) {
            stt->serving.reset();
        } else if (stt->serving) {
            stt->serving->alias = std::move(*alias);
        } else {
            stt->serving = desired::SttServing{std::move(*alias), {}, std::nullopt};
        }
    }
}

// START_MODEL and UPDATE_PIPELINE: every check first, then the new configuration in place,
// flags kept.
Result<desired::PipelineEntry*> update_pipeline_config(desired::DesiredState& state, std::string_view pipeline_id,
                                              const desired::Pipeline& config) {
    // The entry would be stored under the config's id while the caller's effect names the
    // command's id, so the two have to agree.
    if (config.pipeline_id() != pipeline_id) return fail(refused("config pipeline_id != pipeline_id"));
    if (auto ok = check_model_name(config.model_name()); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_engine_names(config); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_alias_unique(state.pipelines, config); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_transcriber_settings(config); !ok) return fail(std::move(ok.error()));
    // Looked up after the checks on the configuration, so a bad configuration for an unknown
    // pipeline is refused for its content first.
    desired::PipelineEntry* entry = desired::find_pipeline(state, pipeline_id);
    if (entry == nullptr) return fail(unknown_pipeline(pipeline_id));
    // The entry keeps its installed flag, which would otherwise end up describing a model file of
    // another name.
    if (entry->pipeline.model_name() != config.model_name()) {
        return fail(refused("model_name cannot change on an existing pipeline; redeploy to change the model"));
    }
    // Only the configuration is replaced; active and installed survive, whereas fold_deploy resets
    // the entry. The returned pointer refers into state.pipelines and holds only until that vector
    // changes.
    entry->pipeline = config;
    return entry;
}

ModelStatusUpdate effect(std::string pipeline_id, ModelStatusMessage status) {
    return ModelStatusUpdate{std::move(pipeline_id), status};
}

// Takes the action before the reply, while FoldOutcome is filled with the reply before the action.
FoldOutcome outcome(std::vector<ModelStatusUpdate> effects, FoldAction action, std::string reply) {
    return FoldOutcome{std::move(effects), std::move(reply), std::move(action), std::nullopt};
}

Result<FoldOutcome> fold_deploy(desired::DesiredState& state, const cmd::Deploy& c) {
    if (auto ok = check_model_name(c.config.model_name()); !ok) return fail(std::move(ok.error()));
    // The entry is stored under the config's id, but StartDownload carries the command's id. If
    // they differed, the download would name a pipeline other than the one recorded.
    if (c.config.pipeline_id() != c.pipeline_id) return fail(refused("config pipeline_id != pipeline_id"));
    if (c.config.model_name() != c.model_name) return fail(refused("config model_name != model_name"));
    if (auto ok = check_engine_names(c.config); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_alias_unique(state.pipelines, c.config); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_transcriber_settings(c.config); !ok) return fail(std::move(ok.error()));
    // A redeployed pipeline keeps its place and starts again as not installed.
    upsert_pipeline(state, desired::PipelineEntry{c.config, false, false});
    // No status effect and an empty reply: at this point the pipeline is recorded and its download
    // merely requested.
    return outcome({}, action::StartDownload{c.pipeline_id}, "");
}

Result<FoldOutcome> fold_cancel_deploy(desired::DesiredState& state, const cmd::CancelDeploy& c) {
    const auto found = std::ranges::find_if(state.pipelines, [&](const desired::PipelineEntry& e) {
        return e.pipeline.pipeline_id() == c.pipeline_id;
    });
    // Only a pipeline that is not yet installed is removed, so a cancel arriving after the
    // installation leaves it in place. As a redeploy clears the installed flag, cancelling one
    // removes the entry altogether. An unknown id is no error, and CancelDownload is issued in
    // each of these cases.
    if (found != state.pipelines.end() && !found->installed) state.pipelines.erase(found);
    return outcome({}, action::CancelDownload{c.pipeline_id}, "deploy cancelled");
}

Result<FoldOutcome> fold_start_model(desired::DesiredState& state, const cmd::StartModel& c) {
    auto entry = update_pipeline_config(state, c.pipeline_id, c.config);
    if (!entry) return fail(std::move(entry.error()));
    (*entry)->active = true;
    // Reports the state now wanted, before Apply has been carried out; pid is a constant, not the
    // id of a process that was looked up. The pipeline need not be installed for this command.
    return outcome({effect(c.pipeline_id, ModelStatusMessage{.running = true, .pid = 1})}, action::Apply{},
                   "model started");
}

// Serves both inference commands and touches only the active flag; the configuration and the
// serving section stay as they are. On a stop the status carries no pid.
Result<FoldOutcome> fold_inference(desired::DesiredState& state, const std::string& pipeline_id, bool start) {
    desired::PipelineEntry* entry = desired::find_pipeline(state, pipeline_id);
    if (entry == nullptr) return fail(unknown_pipeline(pipeline_id));
    entry->active = start;
    ModelStatusMessage status{.running = start};
    if (start) status.pid = 1;
    return outcome({effect(pipeline_id, status)}, action::Apply{}, start ? "inference started" : "inference stopped");
}

Result<FoldOutcome> fold_start_serving(desired::DesiredState& state, const cmd::StartServing& c) {
    desired::PipelineEntry* entry = desired::find_pipeline(state, c.pipeline_id);
    // The alias is checked before the installed flag, so a language model that is not installed
    // and asks for a taken alias is refused for the alias. Other kinds skip the check, as in
    // check_alias_unique.
    if (entry != nullptr && std::holds_alternative<desired::LanguageModel>(entry->pipeline)) {
        if (auto other = find_alias_conflict(state.pipelines, c.pipeline_id, c.model_display_name)) {
            return fail(alias_taken(c.model_display_name, *other));
        }
    }
    if (entry == nullptr) return fail(unknown_pipeline(c.pipeline_id));
    if (!entry->installed) return fail(refused(fmt::format("pipeline {} is not installed", c.pipeline_id)));

    // Has to come before the port is chosen: for a transcriber this call may create the section
    // that is read below.
    set_serving_alias(entry->pipeline, c.model_display_name);
    std::optional<std::uint16_t> port;
    if (std::holds_alternative<desired::LanguageModel>(entry->pipeline)) {
        // Language models report the one port serve_port() gives, whatever the command asked for.
        // A transcriber reports its section's own port if it has one, else stt_backend_port(); a
        // classifier reports none.
        port = serve_port();
    } else if (const auto* stt = std::get_if<desired::AudioTranscriber>(&entry->pipeline)) {
        port = stt->serving && stt->serving->port ? *stt->serving->port : stt_backend_port();
    }
    ModelStatusMessage status{.serving = true, .pid = 1, .serving_pid = 1, .serving_port = port};
    return outcome({effect(c.pipeline_id, status)}, action::Apply{}, "serving started");
}

Result<FoldOutcome> fold_stop_serving(desired::DesiredState& state, const cmd::StopServing& c) {
    desired::PipelineEntry* entry = desired::find_pipeline(state, c.pipeline_id);
    if (entry == nullptr) return fail(unknown_pipeline(c.pipeline_id));
    // set_serving_alias does nothing to a classifier, so without this refusal the reply would say
    // "serving stopped" with nothing changed.
    if (desired::is_classifier(entry->pipeline)) {
        return fail(refused("classifier pipelines are resident and cannot be unserved"));
    }
    // Drops the whole section, not just the alias, so a later START_SERVING begins with default
    // settings. Stopping a pipeline that is not served succeeds as well.
    set_serving_alias(entry->pipeline, std::nullopt);
    return outcome({effect(c.pipeline_id, ModelStatusMessage{.serving = false})}, action::Apply{}, "serving stopped");
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first: for "a" and ".gguf" the subtraction 1 - 5 would wrap around,
    // and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Works in two ways: a known pipeline is removed from the state and its stored model name is used,
// while for an unknown one the command itself has to name the file. Either way the file is only
// named in the action.
Result<FoldOutcome> fold_uninstall(desired::DesiredState& state, const cmd::Uninstall& c) {
    std::string file_name;
    if (const desired::PipelineEntry* entry = desired::find_pipeline(state, c.pipeline_id)) {
        // A classifier has no serving section but is resident, so it counts as serving and needs
        // force_stop too.
        const bool serving = desired::is_classifier(entry->pipeline) || desired::has_serving_section(entry->pipeline);
        if (serving && !c.force_stop) {
            return fail(refused(fmt::format("pipeline {} is serving; retry with force_stop", c.pipeline_id)));
        }
        // Not checked again here, so that a pipeline with a bad stored name can still be
        // removed; the reconciler deletes only a path that model_file_for accepts.
        file_name = entry->pipeline.model_name();
        // The vector needs an iterator to erase, so the entry is searched for again; it is certain
        // to be found, since find_pipeline has just matched this id. The name was copied out above
        // because the erase invalidates entry.
        const auto found = std::ranges::find_if(state.pipelines, [&](const desired::PipelineEntry& e) {
            return e.pipeline.pipeline_id() == c.pipeline_id;
        });
        state.pipelines.erase(found);
    } else {
        if (!c.filename_on_server) return fail(unknown_pipeline(c.pipeline_id));
        file_name = *c.filename_on_server;
        // The extension is added only when missing and exactly as given: "m" with ".gguf" becomes
        // "m.gguf", and "m.gguf" stays as it is.
        if (c.file_extension && !c.file_extension->empty() && !ends_with(file_name, *c.file_extension)) {
            file_name += *c.file_extension;
        }
        // Checked after the extension is added, so that the check covers the full name handed to
        // the action.
        if (auto ok = check_model_name(file_name); !ok) return fail(std::move(ok.error()));
    }
    ModelStatusMessage status{.installed = false, .running = false, .serving = false};
    return outcome({effect(c.pipeline_id, status)}, action::Uninstall{c.pipeline_id, std::move(file_name)},
                   "model uninstalled");
}

// Shares its checks with START_MODEL but leaves the active flag alone and sends no status update.
Result<FoldOutcome> fold_update_pipeline(desired::DesiredState& state, const cmd::UpdatePipeline& c) {
    auto entry = update_pipeline_config(state, c.pipeline_id, c.config);
    if (!entry) return fail(std::move(entry.error()));
    return outcome({}, action::Apply{}, "pipeline updated");
}

// Changes nothing and gives one status update per pipeline in list order; with no pipelines it
// still succeeds, with an empty list.
Result<FoldOutcome> fold_status(const desired::DesiredState& state) {
    std::vector<ModelStatusUpdate> effects;
    for (const auto& entry : state.pipelines) effects.push_back(effect(entry.pipeline.pipeline_id(), desired::serving_endpoint(entry)));
    return outcome(std::move(effects), action::None{}, "status reported");
}

// Reads and checks every section into locals first and assigns them at the end, so a document with
// a good routing and a bad policy changes neither.
Result<FoldOutcome> fold_agent_config(desired::DesiredState& state, const cmd::UpdateAgentConfig& c) {
    const json::Value& config = c.agent_config;
    std::optional<routing::Route> routing;
    // An absent "routing" keeps the stored route. A null is not treated as absent here but goes to
    // the reader like any other value.
    if (const json::Value* value = config.find("routing")) {
        auto route = routing::read_route_from_value(*value);
        if (!route) return fail(refused("invalid routing: " + route.error().text()));
        routing = std::move(*route);
    }

    // Tells three cases apart: no "routing_policy" key keeps the stored policy, null clears it,
    // and a document replaces it once it has been read and validated.
    bool policy_given = false;
    std::optional<routing::RoutingPolicyDocument> policy;
    if (const json::Value* value = config.find("routing_policy")) {
        policy_given = true;
        if (!value->is_null()) {
            auto read = routing::routing_policy_from_value(*value);
            if (!read) return fail(refused("invalid routing_policy: " + read.error().text()));
            if (auto valid = routing::validate_routing_policy(*read); !valid) {
                return fail(refused("invalid routing_policy: " + valid.error().text()));
            }
            policy = std::move(*read);
        }
    }

    std::optional<std::uint64_t> interval;
    // Absent and null both keep the stored interval; a value that does not read as an unsigned
    // integer refuses the whole command.
    if (const json::Value* value = config.pointer("/telemetry/interval_seconds"); value != nullptr && !value->is_null()) {
        const std::uint64_t* seconds = value->as_u64();
        if (seconds == nullptr) return fail(refused("telemetry.interval_seconds must be a non-negative integer"));
        interval = *seconds;
    }

    const json::Value* peer = config.pointer("/peer_serving/enabled");
    // True only for a literal true; null, a number or a text counts as off and is not refused.
    const bool peer_serving = peer != nullptr && peer->as_bool() != nullptr && *peer->as_bool();

    if (routing) state.routing = std::move(*routing);
    if (policy_given) state.routing_policy = std::move(policy);
    if (interval) state.telemetry_interval_secs = interval;
    // Always stored: a configuration that does not mention peer serving switches it off.
    state.peer_serving_enabled = peer_serving;

    FoldOutcome out = outcome({}, action::None{}, "agent config updated");
    // The whole document goes to the caller, including keys that are not interpreted here.
    out.agent_config = config;
    return out;
}

}  // namespace

// Changes state in place, so a caller that must be able to back out passes a copy, as
// fold_and_save does. The visitor needs an overload for each command type, or std::visit does not
// compile.
Result<FoldOutcome> fold_command(desired::DesiredState& state, const commands::ControlCommand& command) {
    struct Visitor {
        desired::DesiredState& state;
        Result<FoldOutcome> operator()(const cmd::Deploy& c) const { return fold_deploy(state, c); }
        Result<FoldOutcome> operator()(const cmd::CancelDeploy& c) const { return fold_cancel_deploy(state, c); }
        Result<FoldOutcome> operator()(const cmd::StartModel& c) const { return fold_start_model(state, c); }
        Result<FoldOutcome> operator()(const cmd::StartInference& c) const {
            return fold_inference(state, c.pipeline_id, true);
        }
        Result<FoldOutcome> operator()(const cmd::StopInference& c) const {
            return fold_inference(state, c.pipeline_id, false);
        }
        Result<FoldOutcome> operator()(const cmd::StartServing& c) const { return fold_start_serving(state, c); }
        Result<FoldOutcome> operator()(const cmd::StopServing& c) const { return fold_stop_serving(state, c); }
        Result<FoldOutcome> operator()(const cmd::Uninstall& c) const { return fold_uninstall(state, c); }
        Result<FoldOutcome> operator()(const cmd::UpdatePipeline& c) const { return fold_update_pipeline(state, c); }
        Result<FoldOutcome> operator()(const cmd::Status&) const { return fold_status(state); }
        Result<FoldOutcome> operator()(const cmd::UpdateAgent&) const {
            // The caller has to deal with this command before folding; arriving here it is an
            // error, and the state stays untouched.
            return fail(CoreError::message("UPDATE_AGENT is handled outside the fold"));
        }
        Result<FoldOutcome> operator()(const cmd::UpdateAgentConfig& c) const { return fold_agent_config(state, c); }
    };
    return std::visit(Visitor{state}, command);
}

// For callers that keep no record of the durable file: the save starts from an empty one, which is
// dropped on return.
std::expected<FoldOutcome, FoldFailure> fold_and_save(desired::DesiredState& held, const commands::ControlCommand& command,
                                                      const Root& root) {
    std::optional<desired::DurableDesiredFile> unknown;
    return fold_and_save(held, command, root, unknown);
}

std::expected<FoldOutcome, FoldFailure> fold_and_save(desired::DesiredState& held, const commands::ControlCommand& command,
                                                      const Root& root,
                                                      std::optional<desired::DurableDesiredFile>& durable) {
    // All work happens on this copy, so held is unchanged after a refusal as well as after a
    // failed save. The stage in FoldFailure tells the caller which of the two it was.
    desired::DesiredState next = held;
    auto folded = fold_command(next, command);
    if (!folded) return std::unexpected(FoldFailure{FoldStage::Refused, std::move(folded.error())});
    // Runs after every successful fold, even one that changed nothing, so a STATUS command can
    // also end as NotSaved.
    if (auto saved = desired::desired_state_save(next, root, durable); !saved) {
        return std::unexpected(FoldFailure{FoldStage::NotSaved, std::move(saved.error())});
    }
    // Comes after the save so that the state in memory does not run ahead of the stored one; the
    // effects and the action are handed out only from here on.
    held = std::move(next);
    return std::move(*folded);
}

}  // namespace qelt_core::commands
