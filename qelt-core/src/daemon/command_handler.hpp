#pragma once

// Carrying out one decoded control command: the fold into the desired state, the save, the
// serving settings, the model statuses, an agent configuration and the follow-up action; and
// publishing the command result where the work is done at once.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command_decode.hpp"
#include "daemon/context.hpp"
#include "json/value.hpp"

namespace qelt_core::daemon {

// Handles the command; answers true when the session's bus settings changed and the bus must
// be reconnected. A command without id never gets a result.
boost::asio::awaitable<bool> handle_cloud_command(DaemonContext& context, std::optional<std::string> command_id,
                                                  commands::ControlCommand command);

// Brings the cells (and, when `install_policy` is set, the router) in line with the desired
// state; a cell is written only when its value changed.
boost::asio::awaitable<void> apply_routing_policy(DaemonContext& context, bool install_policy);

// Makes an agent configuration the device's session when it reads as one and can be stored.
// Answers true when the bus settings changed. A configuration that cannot be read or stored
// changes nothing and answers the reason.
struct AgentConfigApplied {
    bool reconnect = false;
    std::optional<std::string> refusal;  // why nothing changed
};
AgentConfigApplied apply_agent_config(DaemonContext& context, const json::Value& agent_config);

// Publishes {status, output} on the command's result key; nothing without an id or a bus.
boost::asio::awaitable<void> publish_result(DaemonContext& context, const std::optional<std::string>& command_id,
                                            std::string status, std::string output);

// Registers a model download with a fresh progress entry and hands it to the reconciler;
// its command result follows when the download ends.
boost::asio::awaitable<void> start_download(DaemonContext& context, std::string pipeline_id, std::string model_name,
                                            std::optional<std::string> command_id);

// Starts the interrupted downloads again, or keeps the time of a held-back resume.
boost::asio::awaitable<void> resume_downloads(DaemonContext& context, bool crash_guard);

// The text with the session's API key and bus password masked, for log lines that show what
// the control plane sent after the identity placeholders were expanded.
std::string without_session_secrets(const DaemonState& state, std::string text);

}  // namespace qelt_core::daemon
