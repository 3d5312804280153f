#pragma once

#include <filesystem>

// Desktop environments cache their menu entries and icons; after adding or removing ours, the
// desktop's own tools rebuild those caches so that the menu shows the change at once.
namespace qelt_core::lifecycle {

// update-desktop-database on "applications", gtk-update-icon-cache -f -t on "icons/hicolor",
// then kbuildsycoca6, or kbuildsycoca5 when that one fails. Missing or failing tools are passed
// over silently: a desktop without them keeps its old caches.
void refresh_desktop_caches(const std::filesystem::path& data_dir);

}  // namespace qelt_core::lifecycle
