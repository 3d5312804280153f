#pragma once

#include "desired/records.hpp"
#include "foundation/error.hpp"

// Checks a deployment's names against what the engines can carry, before anything is
// downloaded: a model file name lands in an engine's command line (llama-swap splits it like
// a shell, so a quote, backslash, backtick or dollar sign would change the command it runs),
// and a control character in a name would break the engines' configuration and the logs.
namespace qelt_core::commands {

// The refusal (InvalidCommand) "model_name {quoted} holds a character the engine's command
// line cannot carry" or "serving alias {quoted} holds a control character"; success otherwise.
Status check_engine_names(const desired::Pipeline& pipeline);

}  // namespace qelt_core::commands
