// Arbitrary bytes as a command on the device's inbox: the decoder and every payload reader
// must answer a command or an error, never crash, and every decoded command has a log line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/command_decode.hpp"
#include "commands/payloads.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse_json(text);
    if (!value) return 0;
    auto decoded = commands::control_command_decode(*value);
    if (decoded.command) (void)commands::format_control_command(*decoded.command);

    // The payload readers one by one, on the whole value and on its "payload" member.
    const json::Value* payload = value->find("payload");
    for (const json::Value* input : {static_cast<const json::Value*>(&*value), payload}) {
        if (!input) continue;
        (void)commands::parse_deploy_model_payload(*input);
        (void)commands::parse_pipeline_only_payload(*input);
        (void)commands::parse_pipeline_with_config_payload(*input);
        (void)commands::parse_start_serving_payload(*input);
        (void)commands::parse_uninstall_model_payload(*input);
        (void)commands::parse_empty_payload(*input);
        (void)commands::parse_agent_config_only_payload(*input);
    }
    return 0;
}
