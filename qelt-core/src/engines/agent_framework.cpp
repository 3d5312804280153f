/*
 * Turns two environment settings into a supervised python3 child process. agent_config_from_env
 * builds the configuration, and ensure_agent_sidecar, called again and again, looks at the slot
 * and makes at most one start attempt per call: fetch the framework, check the port, spawn. The
 * slot carries the state between calls: the child, the failure count and the instant before which
 * nothing is tried. Exits and failed starts feed the same count, which restart_backoff turns into
 * a wait. stop_sidecar ends the child and keeps the rest of the slot.
 */
#include "engines/agent_framework.hpp"

#include <csignal>

#include <algorithm>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "artifacts/store.hpp"
#include "engines/gpu_probe.hpp"
#include "engines/leftover_groups.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"

namespace qelt_core::engines::agent {
namespace asio = boost::asio;

namespace {
// One path component that cannot climb out of frameworks/ or name it: [A-Za-z0-9._-]+, not
// "." or "..".
bool is_plain_name(std::string_view name) {
    // std::all_of is true for an empty range, so the empty name has to be refused here.
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}
}  // namespace

std::optional<AgentConfig> agent_config_from_env(const Root& root) {
    const auto framework = env_text(kFrameworkEnv);
    const auto app = env_text(kAppEnv);
    const bool has_framework = framework && !framework->empty();
    const bool has_app = app && !app->empty();
    // No framework means the feature is off, so this returns without a log line, even when an app
    // is set.
    if (!has_framework) return std::nullopt;
    // Checked before framework_dir gets the name, so a value such as "../x" does not become part
    // of a path.
    if (!is_plain_name(*framework)) {
        log::error(kReconcilerTarget, "QUORVANE_AGENT_FRAMEWORK is not a plain name (letters, digits, \".\", \"_\", \"-\"); agent disabled",
                   {log::field("framework", *framework)});
        return std::nullopt;
    }
    if (!has_app) {
        log::error(kReconcilerTarget, "QUORVANE_AGENT_FRAMEWORK set but QUORVANE_AGENT_APP is missing; agent disabled");
        return std::nullopt;
    }
    AgentConfig config;
    config.framework = *framework;
    config.framework_dir = framework_dir(root, *framework);
    config.app = *app;
    config.serve_url = fmt::format("http://127.0.0.1:{}", serve_port());
    config.port = agent_backend_port();
    config.group_record = group_record_path(root, "agent");
    return config;
}

Command agent_command(const AgentConfig& config) {
    Command command;
    command.program = "python3";
    // The port comes from the same function that ensure_agent_sidecar uses for its free-port
    // check, not from config.port.
    command.args = {(config.framework_dir / "server.py").string(), "--port", std::to_string(agent_backend_port()),
                    "--app", config.app};
    command.env = {{"QUORVANE_SERVE_URL", config.serve_url}};
    return command;
}

// The constructor is private, so this is the way to get a handle, and it is made only from a
// process that did start.
Result<ChildProcess> ChildProcess::spawn(const Command& command) {
    system::ProcessSpec spec;
    spec.program = command.program;
    spec.args = command.args;
    spec.env = command.env;
    auto started = system::Process::spawn(spec);
    if (!started) return fail(std::move(started.error()));
    return ChildProcess(std::move(*started));
}

asio::awaitable<void> ChildProcess::stop(std::string_view engine, std::chrono::milliseconds grace) {
    if (has_exited()) co_return;
    process_.signal(SIGTERM);
    auto waiting = process_.async_wait_for(grace);
    // A true result means the child exited within the grace period, so the kill below is skipped.
    if (co_await std::move(waiting)) co_return;
    log::warn(kSidecarTarget, "sidecar didn't exit when asked; killing it", {log::field("engine", engine)});
    process_.kill_and_reap();
}

bool AgentSidecar::is_running() { return child.has_value() && !child->has_exited(); }

// Only the child is cleared; config, failures and retry_at stay, so the slot can be started again.
// The group record is forgotten last, so it still names the group while the stop is under way.
asio::awaitable<void> stop_sidecar(std::optional<AgentSidecar>& slot) {
    if (!slot || !slot->child) co_return;
    auto stopping = slot->child->stop(slot->config.name, kSidecarStopGrace);
    co_await std::move(stopping);
    slot->child.reset();
    if (slot->config.group_record) forget_group(*slot->config.group_record);
}

// The exponent is clamped before the shift, so a large count cannot shift past the width of the
// integer. 3 failures give 1 << 3 = 8 s; 5 give 32, cut to 30 s, and 40 failures give the same.
Clock::Duration restart_backoff(std::uint32_t failures) {
    const std::uint32_t exponent = std::min<std::uint32_t>(failures, 5);
    return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, 30));
}

namespace {

std::string seconds_text(Clock::Duration d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The count goes up before the wait is worked out, so a first failure waits 2 s, not the 1 s that
// a count of 0 would give.
Clock::Duration count_failure(AgentSidecar& agent, const Clock& clock) {
    ++agent.failures;
    const Clock::Duration backoff = restart_backoff(agent.failures);
    agent.retry_at = clock.now() + backoff;
    return backoff;
}

void not_ready(AgentSidecar& agent, const Clock& clock, const CoreError& error) {
    const Clock::Duration backoff = count_failure(agent, clock);
    log::warn(kReconcilerTarget, "agent sidecar not ready; will retry",
              {log::field("error", error.text()), log::field("backoff", seconds_text(backoff))});
}

}  // namespace

asio::awaitable<void> ensure_agent_sidecar(std::optional<AgentSidecar>& slot, transport::http::Client client,
                                           asio::any_io_executor pool, const Clock& clock) {
    if (!slot) co_return;
    if (slot->is_running()) {
        // Only being seen alive at a later call clears the count, not a successful spawn. A
        // process that starts and dies between two calls therefore keeps lengthening the wait: 2
        // s, then 4 s, then 8 s.
        slot->failures = 0;
        slot->retry_at.reset();
        co_return;
    }
    if (slot->child) {
        // It ran and has exited since it was last looked at.
        slot->child.reset();
        // This sets retry_at at least 2 s ahead, so the check below normally ends this call and
        // the restart falls to a later one.
        const Clock::Duration backoff = count_failure(*slot, clock);
        log::warn(kReconcilerTarget, "agent sidecar exited; restarting after back-off",
                  {log::field("backoff", seconds_text(backoff))});
    }
    if (slot->retry_at && clock.now() < *slot->retry_at) co_return;

    artifacts::ArtifactRequest request;
    request.build_ids = preferred_engine_builds();
    request.capability = "frameworks";
    request.artifact = slot->config.framework;
    request.dest = slot->config.framework_dir;
    request.install = archive::install_tree;
    auto fetching = artifacts::fetch_artifact(std::move(client), std::move(pool), std::move(request));
    if (auto fetched = co_await std::move(fetching); !fetched) {
        not_ready(*slot, clock, fetched.error());
        co_return;
    }
    // Checked after the fetch, which can take long, so the answer is recent when the process
    // starts. A taken port counts as a failure and backs off like one.
    if (auto free = ensure_port_free(agent_backend_port(), "agent sidecar"); !free) {
        not_ready(*slot, clock, free.error());
        co_return;
    }
    const Command command = agent_command(slot->config);
    co_await stop_sidecar(slot);
    log::info(kSidecarTarget, "starting sidecar", {log::field("engine", slot->config.name)});
    auto child = ChildProcess::spawn(command);
    if (!child) {
        not_ready(*slot, clock, child.error());
        co_return;
    }
    slot->child.emplace(std::move(*child));
    // The child leads a process group of its own, so its pid can be recorded for the whole group.
    if (slot->config.group_record) record_group(*slot->config.group_record, slot->child->pid());
    // failures is left as it is until the process has been seen running.
    slot->retry_at.reset();
}

}  // namespace qelt_core::engines::agent
