/*
 * Deletes what an installation left in the user's folders and the system's command folder, along
 * with the data root. remove_installed_files drives it: command links and profile lines go first,
 * then the root with retries, then the desktop leftovers. Profiles pass through strip_profile,
 * which filters the text with strip_installer_lines and replaces the file atomically. Most
 * failures are passed over in silence; only a root that stays behind gives a warning.
 */
#include "lifecycle/uninstall_cleanup.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "foundation/atomic_write.hpp"
#include "foundation/paths.hpp"
#include "foundation/read_file.hpp"
#include "foundation/utf8.hpp"
#include "lifecycle/desktop_cache.hpp"
#include "lifecycle/names.hpp"
#include "lifecycle/path_compare.hpp"
#include "system/files.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

constexpr const char* kProfiles[] = {".zprofile", ".bash_profile", ".bashrc", ".profile"};

// A command link is the installation's only when it names the installed executable exactly.
void remove_command_link(const fs::path& link, const fs::path& installed) {
    std::error_code ec;
    // Fails for a missing path and for a regular file, so a program of the same name that isn't a
    // link stays.
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return;
    // The link may name the root as it was given while `installed` is its real place.
    const fs::path real_target = fs::weakly_canonical(link.parent_path() / target, ec);
    // The link goes when its text names the executable, or when both resolve to the same place. If
    // resolving the installed path fails, it yields an empty path, which matches nothing, and the
    // link stays.
    if (!same_path(target, installed) && (ec || !same_path(real_target, fs::weakly_canonical(installed, ec))))
        return;
    fs::remove(link, ec);
}

void remove_data_root(const fs::path& root, const CleanupOptions& options) {
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        fs::remove_all(root, ec);
        if (!ec || ec == std::errc::no_such_file_or_directory) return;
        // With the defaults the twentieth failure gives up, after 19 pauses of 250 ms, about 4.75
        // seconds. At least one attempt is made whatever the setting.
        if (attempt + 1 >= options.root_attempts) {
            *options.err << fmt::format("warning: could not remove {} ({})\n", root.string(), IoError::from_code(ec).text())
                         << std::flush;
            return;
        }
        std::this_thread::sleep_for(options.root_pause);
    }
}

}  // namespace

void strip_installer_lines(std::string_view text, std::string& out) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        // The line feed belongs to the piece, and a last line without one runs to the end of the
        // text. If "b" carries the marker in "a\nb\nc", the result is "a\nc".
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        const std::string_view piece = text.substr(start, end - start);
        if (piece.find(kInstallerMarker) == std::string_view::npos) out += piece;
        start = end;
    }
}

bool strip_profile(const fs::path& profile) {
    auto text = read_whole_file(profile);
    if (!text || !is_valid_utf8(*text) || text->find(kInstallerMarker) == std::string::npos) return false;
    std::error_code ec;
    // Resolved first because the atomic write replaces the path it is given, which would turn a
    // linked profile into a plain file.
    const fs::path target = fs::canonical(profile, ec);
    if (ec) return false;
    const auto info = system::stat_path(target);
    if (!info) return false;
    std::string stripped;
    strip_installer_lines(*text, stripped);
    const AtomicWriteFlags flags{.owner_only = false,
                                 .durable = true,
                                 .mode = info->mode,
                                 .owner = std::pair<unsigned, unsigned>(info->uid, info->gid)};
    return static_cast<bool>(write_file_atomic(target, stripped, flags));
}

void remove_installed_files(const fs::path& data_root, const CleanupOptions& options) {
    if (const auto home = user_home_dir()) {
        // The links are compared while the root still exists, since symlinks inside the path can't
        // be resolved once it is gone.
        const fs::path installed = binary_path_in(data_root);
        remove_command_link(*home / ".local" / "bin" / kProgramName, installed);
        remove_command_link(options.system_bin_dir / kProgramName, installed);
        std::error_code ignored;
        fs::remove(*home / ".config" / "fish" / "conf.d" / "quorvane.fish", ignored);
        for (const char* profile : kProfiles) strip_profile(*home / profile);
    }
    remove_data_root(data_root, options);
    const auto data = user_data_dir();
    if (!data) return;
    std::error_code ignored;
    fs::remove_all(*data / kApplicationId, ignored);
    if (const auto config = user_config_dir())
        fs::remove_all(*config / "systemd" / "user" / fmt::format("{}.d", kUnitName), ignored);
    const fs::path icon = *data / "icons" / "hicolor" / "512x512" / "apps" / fmt::format("{}.png", kApplicationId);
    std::error_code removal;
    // remove answers false for an icon that wasn't there, so the caches are refreshed only after a
    // real deletion.
    if (fs::remove(icon, removal) && !removal) refresh_desktop_caches(*data);
}

}  // namespace qelt_core::lifecycle
