#pragma once

#include <filesystem>
#include <ostream>

#include <boost/asio/awaitable.hpp>

#include "agent_client.hpp"
#include "foundation/error.hpp"
#include "lifecycle/uninstall_cleanup.hpp"

// The `uninstall` command: the agent leaves the device completely (service, menu entry, every
// file), and the device leaves the control plane unless --keep-registration is given.
namespace quorvane {

struct UninstallOptions {
    StopTimings stop;
    qelt_core::lifecycle::CleanupOptions cleanup;
};

boost::asio::awaitable<qelt_core::Status> run_uninstall(std::filesystem::path root, bool keep_registration,
                                                        std::ostream& out, std::ostream& err,
                                                        UninstallOptions options = {});

}  // namespace quorvane
