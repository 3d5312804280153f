#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
    // Draws the spread of each crash back-off, in 0..1; uniformly random when unset (tests
    // fix it to know the waits).
    std::function<double()> jitter;
};

// Builds the channels and spawns the loop on a strand of `executor`; returns at once. The loop
// ends after Stop or once every copy of the handle's job sender is gone, stopping the engines
// and the agent first.
ReconcilerHandle reconciler_spawn(boost::asio::any_io_executor executor, ReconcilerOptions options);

// One apply pass: each engine in order gets its served pipelines, whatever the engines before
// it answered; the first failure is returned.
boost::asio::awaitable<Status> apply_engines(EngineList& engines, const desired::DesiredState& desired,
                                             const Root& data_root, transport::http::Client client);

// Some engine with something to serve is down and not known to be unable to run.
bool engines_need_repair(EngineList& engines, const desired::DesiredState& desired);

// The health entries worth showing: engines that run or serve something.
std::vector<status::EngineHealth> collect_engine_reports(EngineList& engines, const desired::DesiredState& desired);

// The wait after `failures` consecutive failed repairs: 2, 4, 8, 16, then 30 s.
Clock::Duration repair_backoff(std::uint32_t failures);

inline constexpr Clock::Duration kCrashBackoffFirst = std::chrono::seconds(1);
inline constexpr Clock::Duration kCrashBackoffMost = std::chrono::minutes(5);
inline constexpr Clock::Duration kCrashFailuresForgottenAfter = std::chrono::seconds(60);

// The wait before restarting an engine after its `failures`-th exit in a row: 1 s doubling
// up to 5 min, spread by up to a fifth either way by `jitter` (0..1), never under 1 s nor over
// 5 min.
Clock::Duration crash_backoff(std::uint32_t failures, double jitter);

// The supervisor's memory of one engine: how often in a row it went down, how its last child
// ended, and since when it has been healthy.
struct EngineSupervision {
    std::uint32_t failures = 0;
    Clock::Instant restart_at{};
    std::optional<Clock::Instant> healthy_since;
    std::optional<std::string> last_exit;

    // Looks at the engine on a repair tick: one with nothing to serve is forgotten; one healthy
    // for kCrashFailuresForgottenAfter has its count forgotten (and its crash loop ended).
    void observe(engines::Engine& engine, bool serves, Clock::Instant now);
    // The engine is down: false while its back-off runs; otherwise counts the exit, sets the
    // next back-off, tells the engine it is in a crash loop from the second exit on, and
    // answers true (restart it now).
    bool count_crash(engines::Engine& engine, Clock::Instant now, double jitter);
    // The count and last exit in the engine's health entry.
    void fill(status::EngineHealth& health) const;
};

}  // namespace qelt_core::reconciler
