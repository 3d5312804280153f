#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

// What an installation left on the device outside the service manager, and its removal.
namespace qelt_core::lifecycle {

// The installation script marks every shell line it adds with this comment.
inline constexpr std::string_view kInstallerMarker = "# added by the quorvane installer";

// Appends to `out` every line of `text` that does not hold the marker, each with its own line
// ending as it was; a marked line goes with its line feed (and carriage return).
void strip_installer_lines(std::string_view text, std::string& out);

// Rewrites a shell profile without its marked lines, through a new file beside the file the
// profile resolves to (a linked profile stays a link), with the same mode and owner. A profile
// that can't be read as UTF-8 or holds no marker is not touched. Answers whether it rewrote.
bool strip_profile(const std::filesystem::path& profile);

struct CleanupOptions {
    // Where system-wide command links live; a setting so that tests never touch the real one.
    std::filesystem::path system_bin_dir = "/usr/local/bin";
    int root_attempts = 20;
    std::chrono::milliseconds root_pause{250};
    std::ostream* err = &std::cerr;
};

// Removes the command links that point at the installed executable, the fish file, the marked
// profile lines, the data root (retried; the last failure is a warning), the desktop shell's
// application data, the unit's drop-in folder and the application icon (the desktop caches are
// refreshed when the icon was there). Never fails; the caller has checked that the root is
// one the agent may delete.
void remove_installed_files(const std::filesystem::path& data_root, const CleanupOptions& options = {});

}  // namespace qelt_core::lifecycle
