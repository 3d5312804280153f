#pragma once

#include <filesystem>

#include "cli.hpp"
#include "foundation/error.hpp"

// The `service` command: the agent's systemd user service, installed, removed, started or
// stopped. It prints nothing of its own on success.
namespace quorvane {

// Whether the data root holds the installed executable; any entry under its name counts, a
// dangling link included.
bool installed_copy_exists(const std::filesystem::path& root);

// Install refuses, writing nothing, while the installed executable that the unit starts is
// missing.
qelt_core::Status run_service(const std::filesystem::path& root, ServiceAction action);

}  // namespace quorvane
