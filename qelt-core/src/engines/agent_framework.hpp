#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "foundation/paths.hpp"
#include "system/process.hpp"
#include "transport/http/client.hpp"

// The agent framework: a directory from the artifact store whose server.py python3 runs on a
// loopback port, and which the local API's agent route talks to. The reconciler keeps it
// running with ensure_agent_sidecar.
namespace qelt_core::engines::agent {

inline constexpr std::string_view kFrameworkEnv = "QUORVANE_AGENT_FRAMEWORK";
inline constexpr std::string_view kAppEnv = "QUORVANE_AGENT_APP";
inline constexpr std::string_view kSidecarTarget = "qelt_core::sidecar";
inline constexpr std::string_view kReconcilerTarget = "qelt_core::daemon::reconciler";

struct AgentConfig {
    std::string name = "agent";  // in log lines and the health entry's kind
    std::string framework;
    std::filesystem::path framework_dir;  // <root>/frameworks/<framework>
    std::string app;
    std::string serve_url;  // "http://127.0.0.1:{QELT_SERVE_PORT}"
    std::uint16_t port = 0;  // QELT_AGENT_BACKEND_PORT
    // Where the running server's process group is written down (engines/leftover_groups).
    std::optional<std::filesystem::path> group_record;
};

// Settings when QUORVANE_AGENT_FRAMEWORK and QUORVANE_AGENT_APP are both set and not empty;
// with only the framework, the error line "QUORVANE_AGENT_FRAMEWORK set but
// QUORVANE_AGENT_APP is missing; agent disabled" and none.
std::optional<AgentConfig> agent_config_from_env(const Root& root);

struct Command {
    std::string program;  // looked up on PATH
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
};

// python3 <dir>/server.py --port <port> --app <app>, with QUORVANE_SERVE_URL; the port is read
// again from QELT_AGENT_BACKEND_PORT.
Command agent_command(const AgentConfig& config);

// A started child process in a group of its own. Killed (and reaped) when the handle goes away.
class ChildProcess {
public:
    // Starts the command with the agent's standard streams and working directory (Io on failure).
    static Result<ChildProcess> spawn(const Command& command);

    int pid() const { return process_.pid(); }
    // Asks without waiting; an exited child is reaped, and a failed query counts as exited.
    bool has_exited() { return !process_.running(); }
    // The terminate signal, then up to `grace` for it to exit, then the kill signal with the
    // warning "sidecar didn't exit when asked; killing it" (field engine). Never fails.
    boost::asio::awaitable<void> stop(std::string_view engine, std::chrono::milliseconds grace);

private:
    explicit ChildProcess(system::Process process) : process_(std::move(process)) {}
    system::Process process_;
};

// The reconciler's agent slot, present only when an agent framework is configured.
struct AgentSidecar {
    AgentConfig config;
    std::optional<ChildProcess> child;
    // Failed starts and exits since the process was last seen running, and the instant
    // before which no new start is tried.
    std::uint32_t failures = 0;
    std::optional<Clock::Instant> retry_at;

    // The process exists and has not exited.
    bool is_running();
};

// The wait after `failures` consecutive failures, as for engine repairs: 2, 4, 8, 16, then
// 30 s for the fifth and every later one.
Clock::Duration restart_backoff(std::uint32_t failures);

inline constexpr std::chrono::seconds kSidecarStopGrace{5};

// When the agent is configured and not running: fetch the framework (frameworks/<name>, the
// index's default version, unpacked as a tree; nothing is downloaded while its marker is
// current), check that the backend port is free, stop what is left of an old process and
// start python3 anew. A failure is logged as "agent sidecar not ready; will retry" and tried
// again at a later call. An agent that keeps crashing, or keeps failing to start, is not
// restarted in a tight loop: after each exit or failure the next start waits out the
// restart back-off ("agent sidecar exited; restarting after back-off", fields `backoff`),
// and the count starts over once the process is seen running at a later call. `client` and
// `pool` serve the framework fetch.
boost::asio::awaitable<void> ensure_agent_sidecar(std::optional<AgentSidecar>& slot, transport::http::Client client,
                                                  boost::asio::any_io_executor pool, const Clock& clock);

// Stops the slot's process, if any (terminate, up to 5 s, then kill); the slot is empty after.
boost::asio::awaitable<void> stop_sidecar(std::optional<AgentSidecar>& slot);

}  // namespace qelt_core::engines::agent
