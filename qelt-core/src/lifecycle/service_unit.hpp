#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

// The texts of the agent's systemd user unit and its desktop entry. Pure: nothing here touches
// the file system or the service manager.
namespace qelt_core::lifecycle {

// The program of an Exec*= command line, as systemd reads it back to the same bytes: "%" as
// "%%", and in double quotes with backslashes and double quotes escaped when the path holds a
// blank, a quote or a backslash. systemd expands "$" only in the arguments, never in the
// program's path, so a "$" stays as it is. An ordinary path comes out unchanged.
std::string systemd_exec_path(std::string_view path);
// A path setting such as WorkingDirectory=, which systemd takes whole: only "%" doubled.
std::string systemd_path_value(std::string_view path);
// One Environment= assignment "NAME=value", quoted and escaped like an Exec word when the
// value needs it, "%" doubled ("$" is never expanded there).
std::string systemd_environment_assignment(std::string_view name, std::string_view value);

// The shell command that the desktop unit runs after every stop: detaches each stale mount of
// the self-mounting executable image that can no longer be listed.
std::string stale_mount_cleanup_command();

// The unit for a data root: the headless one started with the user's default target, or the
// desktop one tied to the graphical session. The root must be absolute; a root with a control
// character (which would end a unit line), a quote or a backslash (which systemd refuses in an
// executable's path) is refused.
Result<std::string> user_unit_text(const std::filesystem::path& data_root, bool headless);

// The application-menu entry, which starts the user service rather than the executable.
std::string desktop_entry_text();

}  // namespace qelt_core::lifecycle
