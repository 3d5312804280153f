/*
 * Takes an earlier installation off the user's account. legacy_uninstall() first looks for the
 * install root and the unit files, then lets the old program uninstall itself, and afterwards
 * removes by hand whatever is left: units, root, command links and desktop files. Each step
 * tolerates things that are already gone and failures are not passed on, so one failed step does
 * not keep the later ones from running. remove_path() does the deleting for all but the command
 * links, which go only after a check of their target.
 */
#include "lifecycle/legacy_removal.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "lifecycle/commands.hpp"
#include "lifecycle/desktop_cache.hpp"
#include "lifecycle/path_compare.hpp"
#include "system/process.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLegacyAppId = "example.ulmex.Qelt";
constexpr std::string_view kLegacyCompanionId = "example.ulmex.QeltCompanion";
constexpr std::string_view kLegacySetupAssistantId = "example.ulmex.SetupAssistant";

// What the legacy uninstaller may see of ours: enough to find its files and the user's service
// manager, and none of the keys or tokens that this process's environment may carry.
constexpr const char* kUninstallerEnvironment[] = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "TMPDIR",
    "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS",
};

// Follows links, so a link to a regular file counts as well; an error reads as false.
bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void run_legacy_uninstaller(const fs::path& program, const fs::path& legacy_root,
                            const LegacyRemovalOptions& options) {
    system::ProcessSpec spec;
    spec.program = program.string();
    spec.args = {"uninstall"};
    spec.inherit_env = false;
    for (const char* name : kUninstallerEnvironment) {
        if (const char* value = std::getenv(name)) spec.env.emplace_back(name, value);
    }
    spec.env.emplace_back("ULMEX_INSTALL_ROOT", legacy_root.string());
    spec.stdin_null = true;
    spec.stdout_to = system::Redirect::null();
    auto child = system::Process::spawn(spec);
    if (!child) return;  // the files go below all the same
    // Ending in time is enough: the exit status is ignored, because the caller removes the files
    // itself either way.
    if (child->wait_for(options.uninstaller_limit)) return;
    log::warn(kUlmexTarget, "the previous Ulmex Qelt uninstall did not finish in time; removing its files directly");
    child->kill_and_reap();
}

void retire_units(const std::vector<std::string_view>& units, const fs::path& unit_dir,
                  const LegacyRemovalOptions& options) {
    for (const std::string_view unit : units) {
        std::vector<std::string> args{"--user", "disable"};
        // With no own unit the comparison is unequal for each unit, so all of them are stopped as
        // well as disabled.
        if (options.own_unit != unit) args.push_back("--now");
        args.push_back("--quiet");
        args.emplace_back(unit);
        run_command_ok("systemctl", args);
        remove_path(unit_dir / unit);
        remove_path(unit_dir / fmt::format("{}.d", unit));
    }
    // One reload after the loop makes the user's service manager drop the unit files deleted
    // above.
    if (!units.empty()) run_command_ok("systemctl", {"--user", "daemon-reload"});
}

// A legacy command link is ours to remove only when it points into the legacy root.
void remove_legacy_command(const fs::path& link, const fs::path& legacy_root) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    // Anything that is not a link makes read_symlink fail and is left alone. The target is
    // compared as the link stores it, so the check also works once the legacy root is deleted and
    // the link dangles.
    if (ec || !path_has_prefix(target, legacy_root)) return;
    fs::remove(link, ec);
}

}  // namespace

std::optional<std::string> own_service_unit() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    while (std::getline(cgroups, line)) {
        // "0::/user.slice/user-1000.slice/user@1000.service/app.slice/ulmex-qelt-agent.service"
        const auto colon = line.find(':', line.find(':') + 1);
        // The path follows the second colon: in "0::/app.slice/x.service" the colons are at 1 and
        // 2, so it starts at 3. In a line with no colon the inner npos + 1 wraps to 0, and the
        // search finds nothing again.
        if (colon == std::string::npos) continue;
        const std::string path = line.substr(colon + 1);
        const std::string leaf = fs::path(path).filename().string();
        // The first line whose last path component is a service wins; a scope or slice is passed
        // over.
        if (leaf.ends_with(".service")) return leaf;
    }
    return std::nullopt;
}

bool remove_path(const fs::path& path) {
    std::error_code ec;
    // Two looks at the path: this one follows links and so turns a dangling link away, the next
    // sees the entry itself, so a link to a folder is not emptied through.
    const auto followed = fs::status(path, ec);
    if (ec || !fs::exists(followed)) return false;
    const auto entry = fs::symlink_status(path, ec);
    if (ec) return false;
    // On failure remove_all returns the largest count, not zero, so the error code has to be
    // checked too.
    if (fs::is_directory(entry)) return fs::remove_all(path, ec) > 0 && !ec;
    return fs::remove(path, ec) && !ec;
}

void desktop_integration_files(const fs::path& data_dir) {
    const fs::path applications = data_dir / "applications";
    std::vector<fs::path> items{applications / "ulmex-qelt.desktop", applications / "ulmex-setup-assistant.desktop",
                                applications / fmt::format("{}.desktop", kLegacyAppId)};
    for (const char* size : {"32x32", "128x128", "256x256", "512x512"})
        items.push_back(data_dir / "icons" / "hicolor" / size / "apps" / "ulmex-qelt.png");
    items.push_back(data_dir / kLegacyCompanionId);
    items.push_back(data_dir / kLegacySetupAssistantId);
    bool removed_any = false;
    // remove_path() stands first in the "or"; the other way round, the first success would skip
    // the remaining items.
    for (const fs::path& item : items) removed_any = remove_path(item) || removed_any;
    if (removed_any) refresh_desktop_caches(data_dir);
}

void legacy_units_disable(const std::vector<std::string>& args) {
    system::ProcessSpec spec;
    spec.program = "systemctl";
    spec.args = args;
    auto child = system::Process::spawn(spec);
    if (!child) {
        log::warn(kMigrateTarget, "systemctl step failed (continuing)",
                  {log::field_list("args", args), log::field("error", child.error().io_error().text())});
        return;
    }
    // Waits without a time limit, so steps called one after another never overlap.
    wait_to_end(*child);
}

void legacy_uninstall(const LegacyRemovalOptions& options) {
    const auto home = user_home_dir();
    const auto data = user_data_dir();
    const auto config = user_config_dir();
    // Without all three folders nothing is touched, not even the parts whose place is known.
    if (!home || !data || !config) return;

    const fs::path legacy_root = *data / "ulmex";
    const fs::path unit_dir = *config / "systemd" / "user";
    std::vector<std::string_view> units;
    for (const std::string_view unit : kLegacyUnits) {
        if (exists_following_links(unit_dir / unit)) units.push_back(unit);
    }
    // The folder alone is not enough: one of these three files must be in it, otherwise the root
    // is neither reported nor deleted.
    const bool root_found = is_plain_file(legacy_root / "ulmex-qelt") ||
                            is_plain_file(legacy_root / "ulmex-qelt.exe") || is_plain_file(legacy_root / "boot.json");
    if (!root_found && units.empty()) {
        // Stray desktop files can outlive the install itself, so they are cleared here too,
        // without printing anything.
        desktop_integration_files(*data);
        return;
    }

    *options.out << "removing the previous Ulmex Qelt install\n" << std::flush;
    if (root_found) {
        for (const char* name : {"ulmex-qelt", "ulmex-qelt.exe"}) {
            if (!is_plain_file(legacy_root / name)) continue;
            run_legacy_uninstaller(legacy_root / name, legacy_root, options);
            // Only the first program found is run, even when both names are there.
            break;
        }
    }
    // Units are retired before the root goes, so that their services are told to stop while their
    // files still exist. Only units found at the start are handled, even if the uninstaller has
    // removed them since.
    retire_units(units, unit_dir, options);
    if (root_found) remove_path(legacy_root);
    remove_legacy_command(*home / ".local" / "bin" / "ulmex", legacy_root);
    remove_legacy_command(options.system_bin_dir / "ulmex", legacy_root);
    desktop_integration_files(*data);
    *options.out << "removed the previous Ulmex Qelt install\n" << std::flush;
}

}  // namespace qelt_core::lifecycle
