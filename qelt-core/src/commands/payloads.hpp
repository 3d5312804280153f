#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desired/records.hpp"
#include "foundation/error.hpp"
#include "foundation/settings.hpp"
#include "json/json.hpp"

// The arguments of the control commands: what remains of a command object once "id" and
// "type" are taken out. They are read only, always from the parsed object, and every record
// refuses keys it does not declare, so a misplaced argument fails the command.
namespace qelt_core::commands {

// STATUS, UPDATE_AGENT.
struct Empty {
    bool operator==(const Empty&) const = default;
};

// CANCEL_DEPLOY, START_MODEL_INFERENCE, STOP_MODEL_INFERENCE, STOP_SERVING.
struct PipelineOnly {
    std::string pipeline_id;
    bool operator==(const PipelineOnly&) const = default;
};

// UPDATE_AGENT_CONFIG: the configuration is kept as parsed (null included) for the fold.
struct AgentConfigOnly {
    json::Value agent_config;
    bool operator==(const AgentConfigOnly&) const = default;
};

// START_MODEL, UPDATE_PIPELINE.
struct PipelineWithConfig {
    std::string pipeline_id;
    desired::Pipeline config;
    bool operator==(const PipelineWithConfig&) const = default;
};

// DEPLOY_MODEL.
struct DeployModel {
    std::string pipeline_id;
    std::string model_name;
    desired::Pipeline config;
    bool operator==(const DeployModel&) const = default;
};

inline constexpr std::string_view kDefaultModelDisplayName = "quorvane-model";

// START_SERVING. `port` and `host` are only shown in the command's log line; the fold takes
// the serving port from the pipeline.
struct StartServing {
    std::string pipeline_id;
    std::uint16_t port = kDefaultServePort;
    std::string host{kDefaultServeHost};
    std::string model_display_name{kDefaultModelDisplayName};
    bool operator==(const StartServing&) const = default;
};

// UNINSTALL_MODEL.
struct UninstallModel {
    std::string pipeline_id;
    bool force_stop = false;
    std::optional<std::string> filename_on_server;  // for a pipeline no longer in the state
    std::optional<std::string> file_extension;      // appended unless already there
    bool operator==(const UninstallModel&) const = default;
};

constexpr auto json_declare(json::Tag<Empty>) { return json::record<Empty>("Empty").unknown_keys_refused(); }

constexpr auto json_declare(json::Tag<PipelineOnly>) {
    return json::record<PipelineOnly>("PipelineOnly", json::required("pipeline_id", &PipelineOnly::pipeline_id))
        .unknown_keys_refused();
}

constexpr auto json_declare(json::Tag<AgentConfigOnly>) {
    return json::record<AgentConfigOnly>("AgentConfigOnly",
                                         json::required("agent_config", &AgentConfigOnly::agent_config))
        .unknown_keys_refused();
}

constexpr auto json_declare(json::Tag<PipelineWithConfig>) {
    using P = PipelineWithConfig;
    return json::record<P>("PipelineWithConfig", json::required("pipeline_id", &P::pipeline_id),
                           json::required("config", &P::config))
        .unknown_keys_refused();
}

constexpr auto json_declare(json::Tag<DeployModel>) {
    using P = DeployModel;
    return json::record<P>("DeployModel", json::required("pipeline_id", &P::pipeline_id),
                           json::required("model_name", &P::model_name), json::required("config", &P::config))
        .unknown_keys_refused();
}

// The defaults are read from the environment at each read, when the key is absent.
constexpr auto json_declare(json::Tag<StartServing>) {
    using P = StartServing;
    return json::record<P>("StartServing", json::required("pipeline_id", &P::pipeline_id),
                           json::defaulted("port", &P::port, +[] { return serve_port(); }),
                           json::defaulted("host", &P::host, +[] { return serve_host_from_env(); }),
                           json::defaulted("model_display_name", &P::model_display_name,
                                           +[] { return std::string(kDefaultModelDisplayName); }))
        .unknown_keys_refused();
}

constexpr auto json_declare(json::Tag<UninstallModel>) {
    using P = UninstallModel;
    return json::record<P>("UninstallModel", json::required("pipeline_id", &P::pipeline_id),
                           json::defaulted("force_stop", &P::force_stop),
                           json::optional("filename_on_server", &P::filename_on_server),
                           json::optional("file_extension", &P::file_extension))
        .unknown_keys_refused();
}

// Each reader takes the payload object and fails with "invalid command: {}" holding the
// reader's bare message (a parsed value has no position).
Result<DeployModel> parse_deploy_model_payload(json::Value payload);
Result<PipelineOnly> parse_pipeline_only_payload(json::Value payload);
Result<PipelineWithConfig> parse_pipeline_with_config_payload(json::Value payload);
Result<StartServing> parse_start_serving_payload(json::Value payload);
Result<UninstallModel> parse_uninstall_model_payload(json::Value payload);
Result<Empty> parse_empty_payload(json::Value payload);
Result<AgentConfigOnly> parse_agent_config_only_payload(json::Value payload);

}  // namespace qelt_core::commands
