/*
 * Detects that the running executable is a legacy runtime and moves that installation over to the
 * native data root. Control runs from migrate_legacy_install through
 * migrate_legacy_install_outcome, which finds the legacy root from the executable's path and looks
 * for an existing migration record, to take_over, which does the work. take_over fills the new
 * root first, then deletes the old layout, installs the user service and finally retires the old
 * units. State passes between runs only on disk, and the record's presence alone marks a data root
 * as migrated.
 */
#include "lifecycle/migration.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "desired/store.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"
#include "lifecycle/executable_copy.hpp"
#include "lifecycle/legacy_removal.hpp"
#include "lifecycle/user_service.hpp"
#include "onboard/session_file.hpp"
#include "system/files.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRuntimeName = "ulmex-qelt-runtime";

// Entries of the legacy root that go: one by one (a directory of that name stays), or with
// everything beneath them. The launcher "ulmex-qelt" and "models" are not among them.
constexpr const char* kSingleEntries[] = {"current", "previous"};
constexpr const char* kTrees[] = {"versions", "configs", "systemd", "state", "logs"};
constexpr const char* kLaterSingleEntries[] = {"companion", "setup-assistant", "boot.json", "uninstall.sh",
                                               ".update-pending", ".migrated-to-qelt"};

// The kernel gives the real file behind this link, so a start through a "current" symlink still
// shows the versioned path that legacy_root_of takes apart.
std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

// Looks at the entry itself and doesn't follow links, so a dangling symlink counts as present. An
// entry whose status can't be read, for example for lack of permission on its parent, counts as
// absent.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    return !ec && type != fs::file_type::not_found && type != fs::file_type::none;
}

// Each removal passes over its own failure, so one stubborn entry doesn't keep the others. The
// running executable lies under "versions": the process survives the unlinking, but its file can't
// be copied by that path afterwards, so the copy has to be made before this runs.
void remove_legacy_layout(const fs::path& legacy_root) {
    std::error_code ignored;
    for (const char* name : kSingleEntries) (void)system::unlink_file(legacy_root / name);
    for (const char* name : kTrees) fs::remove_all(legacy_root / name, ignored);
    for (const char* name : kLaterSingleEntries) (void)system::unlink_file(legacy_root / name);
}

// The legacy models become ours before anything removes the legacy root (the legacy product's
// own removal takes its whole root, models included). A model already in place is kept.
void move_legacy_models(const fs::path& legacy_models, const fs::path& models) {
    std::error_code ec;
    // A missing or unreadable models folder sets the error code and gives an end iterator, so the
    // loop simply has nothing to do.
    for (const auto& entry : fs::directory_iterator(legacy_models, ec)) {
        const fs::path target = models / entry.path().filename();
        if (entry_exists(target)) continue;
        std::error_code moved;
        fs::rename(entry.path(), target, moved);
        // A rename can't cross file systems, so here the entry is copied and the source deleted
        // only once the whole copy succeeded. After any other rename error the model stays where
        // it was, and the take-over goes on.
        if (moved == std::errc::cross_device_link) {
            std::error_code copied;
            fs::copy(entry.path(), target, fs::copy_options::recursive, copied);
            if (!copied) fs::remove_all(entry.path(), copied);
        }
    }
}

// Asks for the running executable again instead of using MigrationOptions::executable. That option
// therefore steers only the search for the legacy root, not which file is copied.
Status install_running_executable(const fs::path& data_root) {
    const auto executable = running_executable();
    if (!executable) return fail(CoreError::io(IoError::last()));
    return install_executable_copy(*executable, data_root);
}

void retire_legacy_units() {
    const auto own = own_service_unit();
    const std::string companion = "ulmex-qelt-companion.service";
    std::vector<std::string> companion_args{"--user", "disable"};
    // "--now" would also stop the unit. When this process runs inside the companion unit, that
    // would end it halfway through the clean-up, so the unit is then only disabled.
    if (own != companion) companion_args.push_back("--now");
    companion_args.push_back(companion);
    legacy_units_disable(companion_args);
    legacy_units_disable({"--user", "disable", "ulmex-qelt-agent.service"});
    if (const auto config = user_config_dir()) {
        (void)system::unlink_file(*config / "systemd" / "user" / "ulmex-qelt-agent.service");
        if (const auto again = user_config_dir()) (void)system::unlink_file(*again / "systemd" / "user" / companion);
    }
    // Reloading comes after the unit files are unlinked, so that the manager drops the definitions
    // it had loaded from them.
    legacy_units_disable({"--user", "daemon-reload"});
}

// The steps that can fail, in an order that loses nothing: the new root holds the session,
// the desired state, the models and the record before anything of the legacy layout goes.
Status take_over(const fs::path& legacy_root, const fs::path& data_root, bool headless) {
    // Has to be read now, because remove_legacy_layout deletes "versions" further down.
    const std::string from_version = previous_version_text(legacy_root / "versions");
    auto imported = onboard::import_legacy_session_document(legacy_root / "configs");
    if (!imported) return fail(std::move(imported.error()));
    // These names refer into `imported`, which must therefore stay alive and unmoved until the end
    // of the function.
    const auto& [session, document] = *imported;

    if (auto made = ensure_store_dirs(data_root); !made) return made;
    // The models go over before the conversion below, which is handed the new models folder and so
    // finds them already in it.
    move_legacy_models(legacy_root / "models", models_dir(data_root));
    const desired::DesiredState desired = desired::desired_state_from_legacy(document, models_dir(data_root));
    if (auto installed = install_running_executable(data_root); !installed) return installed;
    if (auto saved = onboard::save_session(data_root, session); !saved) return saved;
    if (auto saved = desired::desired_state_save(desired, data_root); !saved) return saved;
    // Written only after the executable, session and desired state are in place. An error before
    // this point returns without a record, so the next start under the launcher tries the
    // take-over again.
    write_migrated_from(data_root, from_version, session.identity.device_id);

    remove_legacy_layout(legacy_root);
    if (const auto data = user_data_dir()) desktop_integration_files(*data);
    log::info(kMigrateTarget, "imported legacy session; took over the install root",
              {log::field("device", session.identity.device_id), log::field("from", from_version),
               log::field("resuming", count_served_pipelines(desired.pipelines))});

    if (auto service = install_user_service(data_root, headless); !service) return service;
    retire_legacy_units();
    return {};
}

}  // namespace

// Works on the path's text first: "/opt/x/versions/1.4/ulmex-qelt-runtime" gives "/opt/x/versions"
// two levels up and "/opt/x" as the root. Only then is the disk asked for the launcher, and
// "current" may even be a dangling link.
std::optional<fs::path> legacy_root_of(const fs::path& executable) {
    if (executable.filename() != kRuntimeName) return std::nullopt;
    const fs::path versions = executable.parent_path().parent_path();
    if (versions.filename() != "versions") return std::nullopt;
    const fs::path root = versions.parent_path();
    std::error_code ec;
    if (!fs::is_regular_file(root / "ulmex-qelt", ec) || !entry_exists(root / "current")) return std::nullopt;
    return root;
}

std::optional<std::string> read_previous_version(const fs::directory_entry& entry, const std::error_code& error) {
    if (error) return std::nullopt;
    const std::string name = entry.path().filename().native();
    if (!is_valid_utf8(name) || name == std::string_view(QELT_VERSION)) return std::nullopt;
    return name;
}

std::string previous_version_text(const fs::path& versions_dir) {
    std::error_code ec;
    fs::directory_iterator it(versions_dir, ec);
    // The loop ends on the first error, be it from opening or from advancing, and the answer is
    // then "unknown". Listing order is whatever the file system gives, so with several old
    // versions the one returned need not be the newest.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (auto name = read_previous_version(*it, ec)) return *name;
    }
    return "unknown";
}

std::string migration_record_text(std::uint64_t at, const std::string& device_id, const std::string& from_version) {
    json::Object record{{"at", at}, {"device_id", device_id}, {"from_version", from_version}};
    return json::to_compact_json(json::Value(std::move(record)));
}

void write_migrated_from(const fs::path& data_root, const std::string& from_version, const std::string& device_id) {
    // The stream creates no folders, so the record's folder must exist by now; take_over calls
    // ensure_store_dirs beforehand. An older record is overwritten.
    std::ofstream out(migrated_from_path(data_root), std::ios::binary | std::ios::trunc);
    out << migration_record_text(unix_time_now(), device_id, from_version);
}

std::uint32_t count_served_pipelines(const std::vector<desired::PipelineEntry>& pipelines) {
    std::uint32_t count = 0;
    for (const auto& entry : pipelines) {
        // An installed classifier, an installed pipeline without a serving section and an
        // uninstalled one with such a section give a count of 1.
        if (entry.installed && (desired::is_classifier(entry.pipeline) || desired::has_serving_section(entry.pipeline)))
            ++count;
    }
    return count;
}

MigrationOutcome migrate_legacy_install_outcome(const MigrationOptions& options) {
    const auto executable = options.executable ? options.executable : running_executable();
    if (!executable) return MigrationOutcome::NotLegacy;
    const auto legacy_root = legacy_root_of(*executable);
    if (!legacy_root) return MigrationOutcome::NotLegacy;
    const fs::path data_root = resolve_data_root();
    // Checked only after the legacy test, so an ordinary native start never gets here. The
    // record's content isn't read.
    if (entry_exists(migrated_from_path(data_root))) {
        log::info(kMigrateTarget, "legacy launcher re-ran a migrated runtime; exiting to the native service");
        return MigrationOutcome::AlreadyMigrated;
    }
    if (auto taken = take_over(*legacy_root, data_root, options.headless); !taken) {
        log::error(kMigrateTarget, "legacy migration failed; staying under the launcher",
                   {log::field("error", taken.error().text())});
        return MigrationOutcome::Failed;
    }
    log::info(kMigrateTarget, "migrated to native quorvane; handing off to the service");
    return MigrationOutcome::Migrated;
}

void migrate_legacy_install(bool headless) {
    const auto outcome = migrate_legacy_install_outcome(MigrationOptions{.headless = headless, .executable = {}});
    // NotLegacy and Failed fall through, and the caller carries on in this process.
    if (outcome == MigrationOutcome::AlreadyMigrated || outcome == MigrationOutcome::Migrated) {
        std::exit(0);
    }
}

}  // namespace qelt_core::lifecycle
