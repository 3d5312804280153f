#pragma once

#include <filesystem>

#include "app_context/context.hpp"
#include "foundation/error.hpp"

namespace quorvane::ui::gtk {

// The desktop application: the agent daemon in this process beside the tray and the windows.
// Returns only when start-up fails before the event loop runs; afterwards the process ends
// with the daemon (0, or 1 after "daemon failed"), or 101 when the application context could
// not be built.
qelt_core::Status run_ui(const std::filesystem::path& data_root);

// The application context (pages, icon), built once for the process on a large stack.
const app_context::AppContext& application_context();

// GDK_BACKEND=x11, WEBKIT_DISABLE_DMABUF_RENDERER=1 and GDK_GL=disable where unset (an empty
// value counts as set).
void prepare_display_environment();

// Writes the application icon under the user's data folder when no file is there yet and
// refreshes the desktop caches after writing it; silent, and never fatal.
void install_application_icon_if_missing();

}  // namespace quorvane::ui::gtk
