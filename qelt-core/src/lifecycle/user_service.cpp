/*
 * Installs, queries and removes the agent's systemd user service. Paths come from the user's
 * configuration and data folders, the texts from service_unit, and changes to the manager go
 * through run_systemctl_user, which turns a non-zero exit into an error. Files and manager have to
 * be kept in step: a reload follows each write or removal of the unit file, and on installation it
 * comes before enable and restart.
 */
#include "lifecycle/user_service.hpp"

#include <system_error>

#include <fmt/format.h>

#include "control/client.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/paths.hpp"
#include "foundation/read_file.hpp"
#include "lifecycle/commands.hpp"
#include "lifecycle/legacy_removal.hpp"
#include "lifecycle/names.hpp"
#include "lifecycle/service_unit.hpp"
#include "system/files.hpp"
#include "system/process.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSystemctl = "systemctl";

// `what` lands in the middle of the sentence, as in "so the desktop entry has no place".
CoreError no_home(std::string_view what) {
    return CoreError::message(
        fmt::format("no home folder is known (HOME is unset and the user has no password entry), so {} has no place",
                    what));
}

Status remove_file(const fs::path& path) {
    return system::unlink_file(path);
}

// Replacing the file atomically keeps systemd from reading a half-written unit.
Status write_text(const fs::path& path, std::string_view text) {
    return save_file_atomic(path, text, AtomicWriteFlags{.owner_only = false, .durable = true});
}

}  // namespace

Result<fs::path> user_unit_path() {
    const auto config = user_config_dir();
    if (!config) return fail(no_home("the user service unit"));
    return *config / "systemd" / "user" / kUnitName;
}

Result<fs::path> desktop_entry_path() {
    const auto data = user_data_dir();
    if (!data) return fail(no_home("the desktop entry"));
    return *data / "applications" / fmt::format("{}.desktop", kApplicationId);
}

Status run_systemctl_user(const std::vector<std::string>& args) {
    system::ProcessSpec spec;
    spec.program = std::string(kSystemctl);
    // "--user" goes in front of the caller's arguments, so callers pass only the verb and what
    // follows it.
    spec.args.push_back("--user");
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.stdout_to = system::Redirect::null();
    auto child = system::Process::spawn(spec);
    if (!child) return fail(std::move(child.error()));
    const auto status = wait_to_end(*child);
    if (status.success()) return {};
    return fail(CoreError::message(
        fmt::format("{} exited with {}", describe_command(spec.program, spec.args), describe_exit(status))));
}

Result<bool> is_user_service_enabled() {
    system::ProcessSpec spec;
    spec.program = std::string(kSystemctl);
    spec.args = {"--user", "is-enabled", std::string(kUnitName)};
    spec.stdin_null = true;
    spec.stderr_to = system::Redirect::null();
    // Only a failure to run the command is an error here. systemctl also exits non-zero for a
    // disabled unit, so the printed word decides, not the status.
    auto ran = system::run_captured(std::move(spec), std::chrono::hours(1));
    if (!ran) return fail(std::move(ran.error()));
    const std::string answer = control::utf8_lossy(ran->output);
    // Trims the line feed that systemctl prints: in "enabled\n" the first kept index is 0 and the
    // last 6, which gives 7 characters. Blank output becomes an empty word and ends in the error
    // below.
    const auto first = answer.find_first_not_of(" \t\r\n\f\v");
    const auto last = answer.find_last_not_of(" \t\r\n\f\v");
    const std::string word = first == std::string::npos ? std::string() : answer.substr(first, last - first + 1);
    if (word == "enabled") return true;
    if (word == "disabled") return false;
    return fail(CoreError::message(fmt::format("systemctl is-enabled: {}", word)));
}

Status install_user_service(const fs::path& data_root, bool headless) {
    // Runs before any check, so the legacy product is dealt with even if a later step fails.
    // Anything to be kept from it must be moved out beforehand, as the migration does with the
    // models.
    legacy_uninstall();
    std::error_code ec;
    // absolute is called only for a relative root; otherwise the error code stays clear and the
    // check below passes.
    const fs::path root = data_root.is_absolute() ? data_root : fs::absolute(data_root, ec);
    if (ec) return fail(CoreError::io(ec));
    auto unit = user_unit_text(root, headless);
    if (!unit) return fail(std::move(unit.error()));
    auto unit_path = user_unit_path();
    if (!unit_path) return fail(std::move(unit_path.error()));
    if (auto written = write_text(*unit_path, *unit); !written) return written;
    if (!headless) {
        auto entry_path = desktop_entry_path();
        if (!entry_path) return fail(std::move(entry_path.error()));
        if (auto written = write_text(*entry_path, desktop_entry_text()); !written) return written;
    }
    // The manager has to learn of the new file before enable and restart can act on its current
    // content.
    if (auto reloaded = run_systemctl_user({"daemon-reload"}); !reloaded) return reloaded;
    if (auto enabled = run_systemctl_user({"enable", "--quiet", std::string(kUnitName)}); !enabled) return enabled;
    // A restart also starts a stopped service, so a fresh unit always takes effect.
    return run_systemctl_user({"restart", std::string(kUnitName)});
}

bool user_unit_names_data_root(const fs::path& data_root) {
    auto unit_path = user_unit_path();
    if (!unit_path) return false;
    auto text = read_whole_file(*unit_path);
    if (!text) return false;
    std::error_code ec;
    const fs::path absolute = fs::absolute(data_root, ec).lexically_normal();
    const fs::path real = fs::weakly_canonical(absolute, ec);
    // Both spellings are tried because the unit holds the root as it was given at installation,
    // which may be a symlink or the folder behind it. If resolving fails, the absolute form is
    // tried twice, which does no harm.
    for (const fs::path& form : {absolute, ec ? absolute : real}) {
        // Line feeds on both sides make this a match of the whole line, so a search for "/srv/q"
        // doesn't hit a unit for "/srv/q2". The value is escaped by the same function that wrote
        // it.
        const std::string line = fmt::format(
            "\nEnvironment={}\n", systemd_environment_assignment(kRootEnv, control::utf8_lossy(form.native())));
        if (text->find(line) != std::string::npos) return true;
    }
    return false;
}

Status uninstall_user_service() {
    // Has to come before the unit file goes, because systemctl needs the unit to stop it and take
    // it out of the start-up targets.
    [[maybe_unused]] auto disabled = run_systemctl_user({"disable", "--now", "--quiet", std::string(kUnitName)});
    auto unit_path = user_unit_path();
    if (!unit_path) return fail(std::move(unit_path.error()));
    const Status unit_removed = remove_file(*unit_path);
    if (auto entry_path = desktop_entry_path()) [[maybe_unused]] auto ignored = remove_file(*entry_path);
    auto reloaded = run_systemctl_user({"daemon-reload"});
    // The unit file's error wins over one from the reload, which is reported only when the removal
    // succeeded.
    if (!unit_removed) return unit_removed;
    return reloaded;
}

}  // namespace qelt_core::lifecycle
