/*
 * Turns a service action into one lifecycle call and hands its status back unchanged. Only
 * installing has a condition of its own: the executable that the unit starts must already be in
 * the data root. Starting and stopping pass the unit's name to systemctl for the user.
 */
#include "service.hpp"

#include <system_error>

#include <fmt/format.h>

#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "lifecycle/names.hpp"
#include "lifecycle/user_service.hpp"

namespace quorvane {

namespace fs = std::filesystem;
namespace lifecycle = qelt_core::lifecycle;

bool installed_copy_exists(const fs::path& root) {
    std::error_code ec;
    // The link itself is examined, not its target. When the lookup fails for a reason other than
    // absence the type is none, which counts as missing too.
    const auto type = fs::symlink_status(qelt_core::installed_executable_path(root), ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

namespace {

// The unit starts the installed copy: a unit naming a file that is not there would only fail
// at the next log-in, long after this command said nothing was wrong.
qelt_core::Status install_service(const fs::path& root) {
    if (!installed_copy_exists(root)) {
        const fs::path installed = qelt_core::installed_executable_path(root);
        std::error_code ec;
        // The link names the binary now running, which makes the suggested install command ready
        // to copy. If it can't be read, the bare program name stands in.
        fs::path running = fs::read_symlink("/proc/self/exe", ec);
        if (ec || running.empty()) running = qelt_core::kProgramName;
        return qelt_core::fail(qelt_core::CoreError::message(fmt::format(
            "the installed copy {} that the service starts is missing; start {} from its application image once "
            "to install it, or copy this build there first: install -D -m 0755 {} {}",
            installed.string(), qelt_core::kProgramName, running.string(), installed.string())));
    }
    return lifecycle::install_user_service(root, /*headless=*/false);
}

}  // namespace

qelt_core::Status run_service(const fs::path& root, ServiceAction action) {
    const std::string unit(lifecycle::kUnitName);
    switch (action) {
        case ServiceAction::Install:
            return install_service(root);
        case ServiceAction::Uninstall:
            return lifecycle::uninstall_user_service();
        case ServiceAction::Start:
            return lifecycle::run_systemctl_user({"start", unit});
        case ServiceAction::Stop:
            return lifecycle::run_systemctl_user({"stop", unit});
    }
    // Reached only when the action matches no case above; the result is then success with nothing
    // done.
    return {};
}

}  // namespace quorvane
