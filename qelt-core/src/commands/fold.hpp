#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/command_decode.hpp"
#include "desired/records.hpp"
#include "foundation/error.hpp"
#include "foundation/paths.hpp"
#include "json/value.hpp"
#include "transport/messages.hpp"

// Folding one control command into the desired state: the change, the reply of its command
// result, the model statuses to publish and at most one follow-up action. The fold touches
// no file and sends nothing; every check runs before the first change.
namespace qelt_core::commands {

// One model status to publish, keyed by its pipeline.
struct ModelStatusUpdate {
    std::string pipeline_id;
    transport::ModelStatusMessage status;
    bool operator==(const ModelStatusUpdate&) const = default;
};

namespace action {
struct None {
    bool operator==(const None&) const = default;
};
struct StartDownload {
    std::string pipeline_id;
    bool operator==(const StartDownload&) const = default;
};
struct Apply {
    bool operator==(const Apply&) const = default;
};
struct CancelDownload {
    std::string pipeline_id;
    bool operator==(const CancelDownload&) const = default;
};
struct Uninstall {
    std::string pipeline_id;
    std::string file_name;  // the model file under models/, already checked to be a plain name
    bool operator==(const Uninstall&) const = default;
};
}  // namespace action

using FoldAction = std::variant<action::None, action::StartDownload, action::Apply, action::CancelDownload,
                                action::Uninstall>;

struct FoldOutcome {
    std::vector<ModelStatusUpdate> effects;
    std::string reply;
    FoldAction action;
    // The whole configuration document of UPDATE_AGENT_CONFIG, for the session.
    std::optional<json::Value> agent_config;
    bool operator==(const FoldOutcome&) const = default;
};

// Applies the command to `state`. A refusal (InvalidCommand; Message "UPDATE_AGENT is handled
// outside the fold" for UPDATE_AGENT) leaves `state` exactly as it was.
Result<FoldOutcome> fold_command(desired::DesiredState& state, const ControlCommand& command);

// Why fold_and_save did not change the held state.
enum class FoldStage { Refused, NotSaved };

struct FoldFailure {
    FoldStage stage;
    CoreError error;
};

// The way the daemon applies a command: the fold runs on a copy of `held`, the copy is saved
// to state/desired.json, and only a saved copy replaces `held`. So the in-memory state never
// runs ahead of the file: after a failed save (NotSaved, the save's error) nothing changed,
// and no effect or action may be carried out.
std::expected<FoldOutcome, FoldFailure> fold_and_save(desired::DesiredState& held, const ControlCommand& command,
                                                      const Root& root);

// The same for the daemon, whose saves remember what is durable (see desired_state_save), so
// that a command that changes nothing writes nothing.
std::expected<FoldOutcome, FoldFailure> fold_and_save(desired::DesiredState& held, const ControlCommand& command,
                                                      const Root& root,
                                                      std::optional<desired::DurableDesiredFile>& durable);

}  // namespace qelt_core::commands
