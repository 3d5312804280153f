/*
 * Turns the payload object of a control command into its typed record. The public readers differ
 * in the record type they name; one shared template does the work, so which keys are required,
 * defaulted or refused is decided by each record's json_declare.
 */
#include "commands/payloads.hpp"

namespace qelt_core::commands {
namespace {

template <typename T>
Result<T> read_payload(json::Value payload) {
    auto record = json::from_json_value<T>(std::move(payload));
    // The JSON reader's own error kind ends here: callers see an invalid command whatever was
    // wrong with the payload, and no partly filled record gets out.
    if (!record) return fail(CoreError::invalid_command(record.error().text()));
    return std::move(*record);
}

}  // namespace

Result<DeployModel> parse_deploy_model_payload(json::Value payload) {
    return read_payload<DeployModel>(std::move(payload));
}

Result<PipelineOnly> parse_pipeline_only_payload(json::Value payload) {
    return read_payload<PipelineOnly>(std::move(payload));
}

Result<PipelineWithConfig> parse_pipeline_with_config_payload(json::Value payload) {
    return read_payload<PipelineWithConfig>(std::move(payload));
}

Result<StartServing> parse_start_serving_payload(json::Value payload) {
    return read_payload<StartServing>(std::move(payload));
}

Result<UninstallModel> parse_uninstall_model_payload(json::Value payload) {
    return read_payload<UninstallModel>(std::move(payload));
}

Result<Empty> parse_empty_payload(json::Value payload) { return read_payload<Empty>(std::move(payload)); }

Result<AgentConfigOnly> parse_agent_config_only_payload(json::Value payload) {
    return read_payload<AgentConfigOnly>(std::move(payload));
}

}  // namespace qelt_core::commands
