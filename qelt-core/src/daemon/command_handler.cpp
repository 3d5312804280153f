/*
 * Carries out control commands against the daemon's held state. A command is folded into the
 * desired state and saved, the values derived from it are pushed to the shared cells and the
 * router, and a new agent configuration, if there is one, replaces the session. After that the
 * command is either answered here or passed on as a job that carries its id. The steps share one
 * context and depend on their order: the cells and the jobs read the state as it stands after the
 * fold. Text that may quote the session's secrets is masked before it is logged or sent back.
 */
#include "daemon/command_handler.hpp"

#include <utility>
#include <variant>

#include "commands/fold.hpp"
#include "daemon/boot.hpp"
#include "desired/store.hpp"
#include "foundation/log.hpp"
#include "onboard/session_build.hpp"
#include "onboard/session_file.hpp"
#include "reconciler/model_downloads.hpp"
#include "telemetry/health_layer.hpp"
#include "telemetry/secret_values.hpp"
#include "transport/bus.hpp"

namespace qelt_core::daemon {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = kDaemonTarget;

// A session document read from an agent configuration, before anything is stored.
struct PreparedSession {
    session::Session session;
    // Set when the transport or the routes differ from the current session; a change elsewhere in
    // the session does not set it.
    bool reconnect = false;
};

// Touches no stored state, so the same document can be checked before the fold and prepared again
// when it is applied. The document is taken by value because it is edited here. Null is read as an
// empty object, while any other non-object goes to the parser as it is.
Result<PreparedSession> prepare_agent_session(const session::Session& current, json::Value document) {
    if (document.is_null()) document = json::Value(json::Object{});
    if (document.is_object()) {
        onboard::expand_identity_placeholders(document, current.identity);
        // The identity always comes from the current session: whatever the document holds under
        // that name is overwritten, so a configuration cannot replace it.
        document.as_object()->insert_or_assign("identity", onboard::build_identity_value(current.identity));
    }
    auto session = onboard::parse_session_value(document);
    if (!session) return fail(session.error());
    PreparedSession out{std::move(*session)};
    out.reconnect = out.session.transport != current.transport || out.session.routes != current.routes;
    return out;
}

bool is_update_agent(const commands::ControlCommand& command) { return std::holds_alternative<commands::command::UpdateAgent>(command); }

// The pointer leads into `command`, so it is valid only while that command lives unchanged. Null
// means a command of another kind.
const json::Value* agent_config_of(const commands::ControlCommand& command) {
    if (const auto* update = std::get_if<commands::command::UpdateAgentConfig>(&command)) return &update->agent_config;
    return nullptr;
}

std::optional<std::string> inference_pipeline_of(const commands::ControlCommand& command) {
    if (const auto* start = std::get_if<commands::command::StartInference>(&command)) return start->pipeline_id;
    return std::nullopt;
}

// Compares the names themselves, not the pointers, since each call brings a freshly built set. A
// cell that still holds null always gets the new set, even an empty one.
void send_names_if_changed(WatchSender<SharedNames>& cell, std::set<std::string> names) {
    const SharedNames current = cell.borrow();
    if (current && *current == names) return;
    cell.send(std::make_shared<const std::set<std::string>>(std::move(names)));
}

}  // namespace

// Masks the API key and the transport password of the session held at the time of the call.
// Without a session there are no values to mask, and the text comes back unchanged.
std::string without_session_secrets(const DaemonState& state, std::string text) {
    if (state.session) {
        telemetry::mask_secret_values(text, {state.session->identity.api_key, state.session->transport.password});
    }
    return text;
}

asio::awaitable<void> start_download(DaemonContext& context, std::string pipeline_id, std::string model_name,
                                     std::optional<std::string> command_id) {
    auto& state = context.state;
    // Resets any progress left from an earlier download of this pipeline. It has to come before
    // the next statement, which moves `pipeline_id` away.
    state.downloads.progress[pipeline_id] = ProgressEntry{};
    auto starting = reconciler::start_model_download(state.downloads.running, context.jobs, std::move(pipeline_id),
                                         std::move(model_name), std::move(command_id), state.control_client);
    co_await std::move(starting);
}

asio::awaitable<void> resume_downloads(DaemonContext& context, bool crash_guard) {
    auto& state = context.state;
    reconciler::ResumeContext resume{state.desired,
                         state.downloads.running,
                         context.jobs,
                         state.control_client,
                         state.session.has_value(),
                         state.device_unknown,
                         context.handle.root,
                         *context.handle.options.clock};
    auto resuming = reconciler::resume_interrupted_downloads(std::move(resume), crash_guard);
    // A value means that resuming was held back, and both forms of its deadline are kept in the
    // state. An empty result leaves earlier deadlines as they are.
    if (auto held_back = co_await std::move(resuming)) {
        state.resume_at = held_back->deadline;
        state.resume_at_unix = held_back->unix_deadline;
    }
}

// Does nothing without a command id, as there is nobody to answer. The outcome of the publishing
// is dropped, so callers cannot tell whether the result went out.
asio::awaitable<void> publish_result(DaemonContext& context, const std::optional<std::string>& command_id,
                                     std::string status, std::string output) {
    if (!command_id) co_return;
    // An id that cannot be part of a bus key leaves the sender without an answer: say so
    // here, where the id is known, instead of losing the result without a word.
    if (const auto& bus = context.publisher(); bus) {
        // The key is built only as a test and then discarded. Without a bus the test is skipped
        // and the call below gets the empty publisher.
        if (auto key = transport::build_command_result_key(*bus, *command_id); !key) {
            context.handle.refusals->warn(kTarget, "command result not published: the command id cannot form a bus key",
                                          {log::field("cid", *command_id), log::field("error", key.error().text())});
            co_return;
        }
    }
    auto publishing = transport::publish_command_result(context.publisher(), *command_id,
                                                        transport::CommandResult{std::move(status), std::move(output)});
    (void)co_await std::move(publishing);
}

// Pushes what follows from the desired state to the cells that other tasks watch. `install_policy`
// forces a run even when the state is unchanged, and only then is the router's policy touched.
asio::awaitable<void> apply_routing_policy(DaemonContext& context, bool install_policy) {
    const auto& desired = context.state.desired;
    // Most commands (STATUS above all) change nothing, and sizing the served models takes a
    // trip to the blocking pool.
    if (!install_policy && context.state.cells_applied_for == desired) co_return;
    // What the cells are worked out for; the state may move on while the sizing runs.
    desired::DesiredState applying_for = desired;
    context.cells.route.send_if_changed(desired.routing);
    context.cells.key_ids.send_if_changed(routing::policy_key_ids(desired.routing_policy));
    if (install_policy) {
        // No policy in the state clears the router's. A rejected one is only logged, so the cells
        // below are still updated and the command goes on.
        if (!desired.routing_policy) {
            routing::clear_routing_policy(context.router);
        } else if (auto installed = routing::install_routing_policy(context.router, *desired.routing_policy); !installed) {
            context.handle.refusals->warn(kTarget, "routing policy rejected; keeping the last good policy",
                                          {log::field("error", installed.error().text())});
        }
    }
    send_names_if_changed(context.cells.origins, serving_origins(desired));
    auto computing = compute_peer_offers(desired, context.handle);
    send_names_if_changed(context.cells.peer_offers, co_await std::move(computing));
    context.cells.lan_switch.send_if_changed(desired.peer_serving_enabled);
    // Records the copy taken before the wait, not the live state. If the state went from A to B
    // during the sizing, A is stored here, so the next call sees a difference and works out the
    // cells for B.
    context.state.cells_applied_for = std::move(applying_for);
}

// Parses and saves before it changes anything in memory, so a refusal leaves the running session
// as it was. An empty result, with neither refusal nor reconnect, is what a daemon without a
// session gives.
AgentConfigApplied apply_agent_config(DaemonContext& context, const json::Value& agent_config) {
    auto& state = context.state;
    if (!state.session) {
        log::warn(kTarget, "agent config update without a session; ignored");
        return {};
    }
    auto prepared = prepare_agent_session(*state.session, agent_config);
    if (!prepared) {
        const auto reason = without_session_secrets(state, prepared.error().text());
        context.handle.refusals->warn(kTarget, "agent config rejected", {log::field("error", reason)});
        return {.refusal = "agent config rejected: " + reason};
    }
    if (auto saved = onboard::save_session_file(session_json_path(context.handle.root), prepared->session, true);
        !saved) {
        log::error(kTarget, "session save failed", {log::field("error", saved.error().text())});
        return {.refusal = "session save failed: " + saved.error().text()};
    }
    // Compared before the session is moved into the state below, while both identities are still
    // at hand. The state and the cell get the same client pointer, so that watchers can compare
    // it.
    if (prepared->session.identity != state.session->identity) {
        state.control_client = control::new_shared_control_client(context.handle.blocking_executor(),
                                                                  prepared->session.identity,
                                                                  context.handle.options.http_options);
        context.cells.control_client.send(state.control_client);
    }
    state.session = std::move(prepared->session);
    // Registers the values of the new session before the next log line is written, replacing the
    // use of the old session's values.
    telemetry::set_log_secret_values({state.session->identity.api_key, state.session->transport.password});
    log::info(kTarget, "agent config applied", {log::field("reconnect", prepared->reconnect)});
    return {.reconnect = prepared->reconnect};
}

// Returns true only when an agent configuration was applied and changed the transport or the
// routes. The id and the command are taken by value, so they last across the waits below.
asio::awaitable<bool> handle_cloud_command(DaemonContext& context, std::optional<std::string> command_id,
                                           commands::ControlCommand command) {
    auto& state = context.state;
    const std::string display = without_session_secrets(state, commands::format_control_command(command));
    log::debug(kTarget, "command", {log::field("cid", command_id ? *command_id : "-"), log::field("cmd", display)});
    log::info(kTarget, fmt::format("command: {}", display));

    // Skips the fold, so the desired state is neither changed nor saved. No result is published
    // here; the id travels with the job.
    if (is_update_agent(command)) {
        auto sending = context.jobs.send(reconciler::job::StageUpdate{command_id, state.control_client, context.handle.headless});
        (void)co_await std::move(sending);
        co_return false;
    }

    // An agent configuration that is not a readable session refuses the whole command before
    // anything changes, so that its result can say so.
    if (const auto* config = agent_config_of(command); config && state.session) {
        // Only the verdict is used; the session is prepared again once the fold is saved. Without
        // a session the check is skipped, and the later step ignores the configuration with a
        // warning.
        if (auto prepared = prepare_agent_session(*state.session, *config); !prepared) {
            const auto reason = without_session_secrets(state, prepared.error().text());
            context.handle.refusals->warn(kTarget, "agent config rejected", {log::field("error", reason)});
            auto publishing = publish_result(context, command_id, "failed", "agent config rejected: " + reason);
            co_await std::move(publishing);
            co_return false;
        }
    }

    // The fold works on a copy that replaces the held state only once it is saved, so the
    // state in memory never runs ahead of the file.
    auto folded = commands::fold_and_save(state.desired, command, context.handle.root, state.desired_on_disk);
    if (!folded) {
        const auto& failure = folded.error();
        std::string output = failure.error.text();
        // A failed save is logged as an error and prefixed, so the sender can tell it from a
        // command that the fold itself refused; that refusal appears only in the result.
        if (failure.stage == commands::FoldStage::NotSaved) {
            log::error(kTarget, "state persist failed", {log::field("error", output)});
            output = "state persist failed: " + output;
        }
        auto publishing = publish_result(context, command_id, "failed", without_session_secrets(state, output));
        co_await std::move(publishing);
        co_return false;
    }
    commands::FoldOutcome outcome = std::move(*folded);

    {
        // A command with an agent configuration forces the policy to be installed again, even if
        // the fold left the state equal. Waiting here means that the cells are updated before any
        // status is published or job sent.
        auto applying = apply_routing_policy(context, agent_config_of(command) != nullptr);
        co_await std::move(applying);
    }

    for (const auto& effect : outcome.effects) {
        auto publishing = transport::publish_model_status(context.publisher(), effect.pipeline_id, effect.status);
        (void)co_await std::move(publishing);
    }

    bool reconnect = false;
    if (outcome.agent_config) {
        auto applied = apply_agent_config(context, *outcome.agent_config);
        if (applied.refusal) {
            auto publishing = publish_result(context, command_id, "failed", *applied.refusal);
            co_await std::move(publishing);
            co_return false;
        }
        reconnect = applied.reconnect;
    }

    // Exactly one branch applies. Commands with no further work and cancellations are answered
    // here; the others hand `command_id` on, so that publishing a second result here would be
    // wrong.
    auto& action = outcome.action;
    if (std::holds_alternative<commands::action::None>(action)) {
        auto publishing = publish_result(context, command_id, "completed", outcome.reply);
        co_await std::move(publishing);
    } else if (const auto* download = std::get_if<commands::action::StartDownload>(&action)) {
        // Looked up in the state after the fold, because the action names only the pipeline and
        // the download also needs its model name.
        if (const auto* entry = desired::find_pipeline(state.desired, download->pipeline_id)) {
            auto starting = start_download(context, download->pipeline_id, entry->pipeline.model_name(), command_id);
            co_await std::move(starting);
        }
    } else if (std::holds_alternative<commands::action::Apply>(action)) {
        // The job gets the state as folded, together with the reply prepared for it. The last
        // field holds a pipeline id only for a StartInference command and is empty for other
        // commands that lead here.
        auto sending =
            context.jobs.send(reconciler::job::Apply{state.desired, outcome.reply, command_id, inference_pipeline_of(command)});
        (void)co_await std::move(sending);
    } else if (const auto* cancel = std::get_if<commands::action::CancelDownload>(&action)) {
        // The result follows the cancel call directly, without waiting for the download to wind
        // down.
        state.downloads.running.cancel(cancel->pipeline_id);
        auto publishing = publish_result(context, command_id, "completed", outcome.reply);
        co_await std::move(publishing);
    } else if (const auto* uninstall = std::get_if<commands::action::Uninstall>(&action)) {
        auto sending = context.jobs.send(reconciler::job::Uninstall{state.desired, uninstall->pipeline_id, uninstall->file_name,
                                                        command_id, outcome.reply, state.control_client});
        (void)co_await std::move(sending);
    }

    co_return reconnect;
}

}  // namespace qelt_core::daemon
