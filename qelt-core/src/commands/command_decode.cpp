#include "commands/command_decode.hpp"

#include <fmt/format.h>

#include "commands/payloads.hpp"

namespace qelt_core::commands {
namespace {

template <typename Payload, typename Make>
Result<ControlCommand> read_as(Result<Payload> (*reader)(json::Value), json::Value rest, Make make) {
    auto payload = reader(std::move(rest));
    if (!payload) return fail(std::move(payload.error()));
    return ControlCommand(make(std::move(*payload)));
}

Result<ControlCommand> decode_payload(std::string_view type, json::Value rest) {
    using namespace command;
    if (type == "DEPLOY_MODEL") {
        return read_as(&parse_deploy_model_payload, std::move(rest), [](DeployModel p) {
            return Deploy{std::move(p.pipeline_id), std::move(p.model_name), std::move(p.config)};
        });
    }
    if (type == "CANCEL_DEPLOY") {
        return read_as(&parse_pipeline_only_payload, std::move(rest),
                       [](PipelineOnly p) { return CancelDeploy{std::move(p.pipeline_id)}; });
    }
    if (type == "START_MODEL") {
        return read_as(&parse_pipeline_with_config_payload, std::move(rest), [](PipelineWithConfig p) {
            return StartModel{std::move(p.pipeline_id), std::move(p.config)};
        });
    }
    if (type == "START_MODEL_INFERENCE") {
        return read_as(&parse_pipeline_only_payload, std::move(rest),
                       [](PipelineOnly p) { return StartInference{std::move(p.pipeline_id)}; });
    }
    if (type == "STOP_MODEL_INFERENCE") {
        return read_as(&parse_pipeline_only_payload, std::move(rest),
                       [](PipelineOnly p) { return StopInference{std::move(p.pipeline_id)}; });
    }
    if (type == "START_SERVING") {
        return read_as(&parse_start_serving_payload, std::move(rest), [](commands::StartServing p) {
            return command::StartServing{std::move(p.pipeline_id), std::move(p.host),
                                         std::move(p.model_display_name), p.port};
        });
    }
    if (type == "STOP_SERVING") {
        return read_as(&parse_pipeline_only_payload, std::move(rest),
                       [](PipelineOnly p) { return StopServing{std::move(p.pipeline_id)}; });
    }
    if (type == "UNINSTALL_MODEL") {
        return read_as(&parse_uninstall_model_payload, std::move(rest), [](UninstallModel p) {
            return Uninstall{std::move(p.pipeline_id), std::move(p.filename_on_server), std::move(p.file_extension),
                             p.force_stop};
        });
    }
    if (type == "UPDATE_PIPELINE") {
        return read_as(&parse_pipeline_with_config_payload, std::move(rest), [](PipelineWithConfig p) {
            return UpdatePipeline{std::move(p.pipeline_id), std::move(p.config)};
        });
    }
    if (type == "STATUS") {
        return read_as(&parse_empty_payload, std::move(rest), [](Empty) { return command::Status{}; });
    }
    if (type == "UPDATE_AGENT") {
        return read_as(&parse_empty_payload, std::move(rest), [](Empty) { return UpdateAgent{}; });
    }
    if (type == "UPDATE_AGENT_CONFIG") {
        return read_as(&parse_agent_config_only_payload, std::move(rest),
                       [](AgentConfigOnly p) { return UpdateAgentConfig{std::move(p.agent_config)}; });
    }
    return fail(CoreError::invalid_command(fmt::format("unknown type {}", type)));
}

}  // namespace

DecodedCommand control_command_decode(const json::Value& value) {
    DecodedCommand out;
    const json::Object* object = value.as_object();
    if (object == nullptr) {
        out.command = fail(CoreError::invalid_command("not an object"));
        return out;
    }
    json::Object rest = *object;
    if (const json::Value* id = rest.find("id"); id != nullptr && id->as_string() != nullptr) {
        out.id = *id->as_string();
    }
    rest.erase("id");

    std::optional<std::string> type;
    if (const json::Value* t = rest.find("type"); t != nullptr && t->as_string() != nullptr) type = *t->as_string();
    rest.erase("type");
    if (!type) {
        out.command = fail(CoreError::invalid_command("missing type"));
        return out;
    }
    out.command = decode_payload(*type, json::Value(std::move(rest)));
    return out;
}

std::string format_control_command(const ControlCommand& cmd) {
    using namespace command;
    struct Formatter {
        std::string operator()(const Deploy& c) const {
            return fmt::format("deploy {} ({})", c.model_name, c.pipeline_id);
        }
        std::string operator()(const CancelDeploy& c) const { return "cancel deploy " + c.pipeline_id; }
        std::string operator()(const StartModel& c) const { return "start model " + c.pipeline_id; }
        std::string operator()(const StartInference& c) const { return "start inference " + c.pipeline_id; }
        std::string operator()(const StopInference& c) const { return "stop inference " + c.pipeline_id; }
        std::string operator()(const command::StartServing& c) const {
            return fmt::format("start serving '{}' on port {} ({})", c.model_display_name, c.port, c.pipeline_id);
        }
        std::string operator()(const StopServing& c) const { return "stop serving " + c.pipeline_id; }
        std::string operator()(const Uninstall& c) const { return "uninstall " + c.pipeline_id; }
        std::string operator()(const UpdatePipeline& c) const { return "update pipeline " + c.pipeline_id; }
        std::string operator()(const command::Status&) const { return "status requested"; }
        std::string operator()(const UpdateAgent&) const { return "agent update requested"; }
        std::string operator()(const UpdateAgentConfig&) const { return "agent config update requested"; }
    };
    return std::visit(Formatter{}, cmd);
}

}  // namespace qelt_core::commands
