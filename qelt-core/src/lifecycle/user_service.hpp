#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.hpp"

// The agent as a systemd user service: its unit file and desktop entry on disk, and the
// `systemctl --user` calls that install, query, start, stop and remove it.
namespace qelt_core::lifecycle {

// "<configuration dir>/systemd/user/quorvane.service" and "<data dir>/applications/<id>.desktop".
// Without a home folder there is no place for them: an error that says so, never a path
// relative to the working directory.
Result<std::filesystem::path> user_unit_path();
Result<std::filesystem::path> desktop_entry_path();

// `systemctl --user <args>` with standard output on the null device, to its end. A systemctl
// that can't be started is the Io error; any end but status 0 is "{command} exited with {status}".
Status run_systemctl_user(const std::vector<std::string>& args);

// `systemctl --user is-enabled quorvane.service`: "enabled" is true, "disabled" false, any other
// answer the error "systemctl is-enabled: {answer}" (the exit status says nothing here).
Result<bool> is_user_service_enabled();

// Removes the legacy product, writes the unit (and, for the desktop unit, the desktop entry),
// then daemon-reload, enable and restart; the first failure ends it and what was written stays.
// A relative data root is taken against the working directory, since a unit can only name an
// absolute one.
Status install_user_service(const std::filesystem::path& data_root, bool headless);

// Whether the installed user unit runs the agent on `data_root` (its QELT_ROOT assignment names
// the root as given, made absolute, or the folder it resolves to). No unit is false.
bool user_unit_names_data_root(const std::filesystem::path& data_root);

// Disables and stops the service (a failure there is passed over), removes the unit file, the
// desktop entry and reloads. A unit file that can't be removed (already gone included) is
// still the result, but only after the desktop entry is removed and the manager reloaded, so
// that a half-removed install is finished all the same.
Status uninstall_user_service();

}  // namespace qelt_core::lifecycle
