#pragma once

#include <filesystem>

#include "cli.hpp"
#include "foundation/error.hpp"

// The `service` command: the agent's systemd user service, installed, removed, started or
// stopped. It prints nothing of its own on success.
namespace quorvane {

qelt_core::Status run_service(const std::filesystem::path& root, ServiceAction action);

}  // namespace quorvane
