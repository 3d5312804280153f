#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engines/agent_framework.hpp"
#include "engines/engine.hpp"
#include "foundation/clock.hpp"
#include "foundation/paths.hpp"
#include "reconciler/jobs.hpp"
#include "transport/http/client.hpp"

// The reconciler: one long-lived task that owns the engines, the agent framework's process
// and the start of every model download. It has no timer and keeps no desired state of its
// own: it works when a job arrives, each job carrying its own copy, and answers only with
// events.
namespace qelt_core::reconciler {

using EngineList = std::vector<std::unique_ptr<engines::Engine>>;

struct ReconcilerOptions {
    Root data_root;
    // The engines in the order every pass walks them (language model, speech to text,
    // classifier once they exist).
    EngineList engines;
    // Present when an agent framework is configured (engines::agent::agent_config_from_env).
    std::optional<engines::agent::AgentSidecar> agent;
    // The runtime's blocking pool: file work, unpacking and the staged executable's check.
    boost::asio::any_io_executor pool;
    std::shared_ptr<Clock> clock = system_clock();
    // For engine builds, frameworks and release files; a client with default settings (no
    // time limit on a whole transfer) on the reconciler's executor when unset.
    std::optional<transport::http::Client> fetch_client;
};

// Builds the channels and spawns the loop on a strand of `executor`; returns at once. The loop
// ends after Stop or once every copy of the handle's job sender is gone, stopping the engines
// and the agent first.
ReconcilerHandle reconciler_spawn(boost::asio::any_io_executor executor, ReconcilerOptions options);

// One apply pass: each engine in order gets its served pipelines; the first failure ends the
// pass and is returned.
boost::asio::awaitable<Status> apply_engines(EngineList& engines, const desired::DesiredState& desired,
                                             const Root& data_root, transport::http::Client client);

// Some engine with something to serve is down and not known to be unable to run.
bool engines_need_repair(EngineList& engines, const desired::DesiredState& desired);

// The health entries worth showing: engines that run or serve something.
std::vector<status::EngineHealth> collect_engine_reports(EngineList& engines, const desired::DesiredState& desired);

// The wait after `failures` consecutive failed repairs: 2, 4, 8, 16, then 30 s.
Clock::Duration repair_backoff(std::uint32_t failures);

}  // namespace qelt_core::reconciler
