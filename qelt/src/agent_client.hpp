#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "ipc/messages.hpp"
#include "status/status_record.hpp"

// The command line's side of the running agent's control socket: one request per
// connection, each bounded in time, and the ways the commands turn a reply into output.
namespace quorvane {

inline constexpr std::chrono::seconds kAgentRequestLimit{5};
inline constexpr std::string_view kAgentTimeoutText = "the agent didn't answer in time";
inline constexpr std::string_view kStillRunningWarning =
    "warning: agent still running after shutdown request; continuing\n";

// How long stop_agent waits for the agent to go away, and how often it looks.
struct StopTimings {
    std::chrono::milliseconds wait_limit{20'000};
    std::chrono::milliseconds poll_pause{150};
};

// One exchange with the agent of the data root. The reply of any kind, the exchange's own
// error, or "the agent didn't answer in time" after five seconds (the connection dropped).
boost::asio::awaitable<qelt_core::Result<qelt_core::ipc::Response>> agent_request(
    std::filesystem::path root, qelt_core::ipc::Request request);
boost::asio::awaitable<qelt_core::Result<qelt_core::ipc::Response>> agent_request(
    std::filesystem::path root, qelt_core::ipc::Request request, qelt_core::Clock& clock);

// True only for the errors that mean no agent runs: the socket file is missing, or
// nothing listens on it. A time-out or a permission error means the agent can't be asked.
bool is_agent_not_running(const qelt_core::CoreError& error);

// Asks the agent to shut down, then polls its status until it is gone or the wait limit
// has passed, when it writes the still-running warning to `err`. Never fails.
boost::asio::awaitable<void> stop_agent(std::filesystem::path root, std::ostream& err, StopTimings timings = {});

// "quorvane service start": how a user starts an agent that is not running.
std::string start_command();

// The running agent's status; an agent that is not running is an error naming the start
// command, any other failure "couldn't reach the agent: …".
boost::asio::awaitable<qelt_core::Result<qelt_core::status::StatusSnapshot>> query_agent_or_hint(
    std::filesystem::path root);

// Ok prints the message and a line feed; Err becomes the agent's text as the error; any
// other reply or a failed exchange becomes an error that says so.
qelt_core::Status print_agent_reply(qelt_core::Result<qelt_core::ipc::Response> outcome, std::string_view message,
                                    std::ostream& out);

}  // namespace quorvane
