#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

// Real client programs that tests drive the agent with: shell commands such as curl, and the
// official OpenAI SDK (tests/openai_client, installed by scripts/install-deps).
namespace qelt_test {

// The standard output of `command`, run by the shell.
std::string shell_output(const std::string& command);

// Whether `name` is a program on the PATH.
bool have_program(std::string_view name);

// Why the OpenAI SDK cannot run here (no node, the package not installed); empty when it can.
std::string openai_sdk_skip_reason();

// What tests/openai_client/run.mjs saw: its "models", "completion" and "stream" records (or an
// "error" record), one per line of its output.
struct SdkRun {
    std::vector<qelt_core::json::Value> records;
    std::string output;  // as printed, for failure messages
    bool readable = true;  // every line was a JSON record
};

// Lists the models, asks for one completion and one streamed completion of `model` at
// `base_url` (ending in "/v1").
SdkRun run_openai_sdk(const std::string& base_url, const std::string& model);

}  // namespace qelt_test
