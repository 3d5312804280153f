#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "system/process.hpp"

namespace qelt_core::engines {

// Runs a short-lived outside tool with its standard output captured and standard error
// discarded: its whole output when it exits with success before `limit` and the output is
// UTF-8, otherwise none (start failure, overrun, failure exit, bad bytes alike). A tool still
// running at the limit is killed and reaped before this returns. Blocking.
std::optional<std::string> run_with_timeout(system::ProcessSpec spec, std::chrono::milliseconds limit);

}  // namespace qelt_core::engines
