/*
 * Refuses a pipeline whose names the engines cannot carry. The model name is held to the stricter
 * rule; the alias is checked only when a serving section exists, and only for control characters,
 * so a quote in it passes.
 */
#include "commands/deploy_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desired/store.hpp"
#include "foundation/debug_quoted.hpp"

namespace qelt_core::commands {
namespace {

bool is_control(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would pass for a control
    // character without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool unfit_for_command_line(char c) { return c == '"' || c == '\\' || c == '`' || c == '$' || is_control(c); }

}  // namespace

Status check_engine_names(const desired::Pipeline& pipeline) {
    const std::string& model = pipeline.model_name();
    if (std::ranges::any_of(model, unfit_for_command_line)) {
        return fail(CoreError::invalid_command(fmt::format(
            "model_name {} holds a character the engine's command line cannot carry", debug::quoted(model))));
    }
    if (desired::has_serving_section(pipeline)) {
        const std::string alias = desired::pipeline_alias(pipeline);
        if (std::ranges::any_of(alias, is_control)) {
            return fail(CoreError::invalid_command(
                fmt::format("serving alias {} holds a control character", debug::quoted(alias))));
        }
    }
    return {};
}

}  // namespace qelt_core::commands
