#pragma once

// What the pages and the tray ask of the desktop outside the agent's own windows: a web page
// in the user's browser, a folder in the file manager, the start at login, the removal.
// Outside programs start without a shell, arguments one by one, through the system seam.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace quorvane::ui {

// The workspace web application; not configurable.
inline constexpr std::string_view kWorkspaceUrl = "https://workspace.quorvane.example";

// QELT_CONTROL_URL (trailing "/" removed), else the built-in control-plane address.
std::string control_web_address();

// Only http and https addresses (scheme in any case, something after "://") reach xdg-open,
// which is not waited for; anything else is refused with a warning.
void open_url(std::string_view url);
bool is_web_url(std::string_view url);

// The host (with its port) of an address that begins with exactly "https://"; none for an
// empty host or one with a user part.
std::optional<std::string> https_host(std::string_view url);
bool same_https_host(std::string_view a, std::string_view b);
// Opens the sign-in page only on the control plane's own web host (the configured one or
// the built-in one); any other address is ignored without a word.
void open_verification_url(std::string_view url);

// Shows the folder that holds the file.
void reveal_in_folder(const std::filesystem::path& file);
// Creates logs/ under the data root when missing and shows it.
void open_logs_folder(const std::filesystem::path& data_root);

qelt_core::Result<bool> is_run_at_login();
qelt_core::Status set_login_start(bool enabled);

// Starts `quorvane uninstall` as a transient unit of the user's service manager, so that it
// outlives this process, which the uninstall stops. When that cannot be started the caller is
// told; the uninstall is never run inside the agent's own service, where stopping the
// service would cut it short halfway.
qelt_core::Status spawn_detached_uninstall(const std::filesystem::path& data_root);

// The executable the uninstall runs: the installed copy when it resolves to a regular file,
// else the running one.
qelt_core::Result<std::filesystem::path> uninstall_executable(const std::filesystem::path& data_root);

}  // namespace quorvane::ui
