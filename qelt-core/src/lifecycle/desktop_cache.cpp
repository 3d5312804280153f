/*
 * Runs the desktop's cache tools one after another, each to its end, so a slow tool holds up the
 * caller.
 */
#include "lifecycle/desktop_cache.hpp"

#include "lifecycle/commands.hpp"

namespace qelt_core::lifecycle {

void refresh_desktop_caches(const std::filesystem::path& data_dir) {
    run_command_ok("update-desktop-database", {(data_dir / "applications").string()});
    run_command_ok("gtk-update-icon-cache", {"-f", "-t", (data_dir / "icons" / "hicolor").string()});
    if (!run_command_ok("kbuildsycoca6", {})) run_command_ok("kbuildsycoca5", {});
}

}  // namespace qelt_core::lifecycle
