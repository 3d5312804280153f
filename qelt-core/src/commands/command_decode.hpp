#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desired/records.hpp"
#include "foundation/error.hpp"
#include "json/value.hpp"

// Control commands as they arrive on the bus inbox: one JSON object with an optional "id",
// a "type" and the type's arguments at the top level beside them.
namespace qelt_core::commands {

namespace command {

struct Deploy {
    std::string pipeline_id;
    std::string model_name;
    desired::Pipeline config;
    bool operator==(const Deploy&) const = default;
};
struct CancelDeploy {
    std::string pipeline_id;
    bool operator==(const CancelDeploy&) const = default;
};
struct StartModel {
    std::string pipeline_id;
    desired::Pipeline config;
    bool operator==(const StartModel&) const = default;
};
struct StartInference {
    std::string pipeline_id;
    bool operator==(const StartInference&) const = default;
};
struct StopInference {
    std::string pipeline_id;
    bool operator==(const StopInference&) const = default;
};
struct StartServing {
    std::string pipeline_id;
    std::string host;
    std::string model_display_name;
    std::uint16_t port = 0;
    bool operator==(const StartServing&) const = default;
};
struct StopServing {
    std::string pipeline_id;
    bool operator==(const StopServing&) const = default;
};
struct Uninstall {
    std::string pipeline_id;
    std::optional<std::string> filename_on_server;
    std::optional<std::string> file_extension;
    bool force_stop = false;
    bool operator==(const Uninstall&) const = default;
};
struct UpdatePipeline {
    std::string pipeline_id;
    desired::Pipeline config;
    bool operator==(const UpdatePipeline&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct UpdateAgent {
    bool operator==(const UpdateAgent&) const = default;
};
struct UpdateAgentConfig {
    json::Value agent_config;
    bool operator==(const UpdateAgentConfig&) const = default;
};

}  // namespace command

// One decoded control command, a variant per command type in the order of the types.
using ControlCommand =
    std::variant<command::Deploy, command::CancelDeploy, command::StartModel, command::StartInference,
                 command::StopInference, command::StartServing, command::StopServing, command::Uninstall,
                 command::UpdatePipeline, command::Status, command::UpdateAgent, command::UpdateAgentConfig>;

struct DecodedCommand {
    // The command id when "id" was text; a command without one never gets a result.
    std::optional<std::string> id;
    // The command, or InvalidCommand: "not an object", "missing type", "unknown type {}" or
    // the argument reader's text ("missing field `pipeline_id`", an unknown key, …).
    Result<ControlCommand> command;
};

// The type is matched exactly (upper case); every key besides "id" and "type" must belong
// to the type's arguments.
DecodedCommand control_command_decode(const json::Value& value);

// The same decoding straight from the command's bytes, without building the value: a
// command that reads this way decodes exactly as control_command_decode of its parsed value
// would. None when the bytes need the value: any fault (so that its text stays the one the
// value gives), a top level that is no object, or text that may hold an identity placeholder.
std::optional<DecodedCommand> control_command_decode_text(std::string_view text);

// The command's line in the log: "deploy {model} ({pipeline})", "start serving '{name}' on
// port {port} ({pipeline})", "status requested", …
std::string format_control_command(const ControlCommand& command);

}  // namespace qelt_core::commands
