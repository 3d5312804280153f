/*
 * Works out where the program keeps its data and prepares that place on disk. The environment, or
 * failing that the password database, gives the root, and the path functions only join names onto
 * it, so they neither touch the disk nor fail. ensure_store_dirs creates folders and then the
 * marker inside the state folder, while secure_store_dirs checks folders that must already exist,
 * so on a fresh root creation has to come first. No state is kept between calls: a caller resolves
 * the root once and passes it on if later paths must agree with earlier ones.
 */
#include "foundation/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "foundation/directories.hpp"
#include "foundation/utf8.hpp"

namespace qelt_core {
namespace fs = std::filesystem;
namespace {

// Keeps an unset variable (nullopt) apart from one set to empty text; resolve_data_root accepts
// the latter, while user_home_dir passes over it.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<fs::path> user_home_dir() {
    if (auto home = env_value("HOME"); home && !home->empty()) return fs::path(*home);
    return password_home_dir();
}

std::optional<fs::path> password_home_dir() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit; the buffer then starts at 16384 bytes.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles (16384, then 32768) and the lookup
    // is repeated. Any other result ends the loop.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // found stays null when the user has no entry. pw_dir points into buffer, so the path must
    // copy it before buffer goes out of scope.
    if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
    return std::nullopt;
}

namespace {

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, independent of the locale; other bytes must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> user_data_dir() {
    // A relative value such as "data" is ignored, not resolved, and the lookup goes on to the home
    // directory.
    if (auto xdg = env_value("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) return fs::path(*xdg);
    if (auto home = user_home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> user_config_dir() {
    if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) return fs::path(*xdg);
    if (auto home = user_home_dir()) return *home / ".config";
    return std::nullopt;
}

fs::path resolve_data_root() {
    if (auto root = env_value("QELT_ROOT")) return fs::path(*root);
    if (auto data = user_data_dir()) return *data / kProgramName;
    return fs::path(".") / kProgramName;
}

fs::path executable_path_in(const fs::path& dir) {
    return dir / (std::string(kProgramName) + std::string(kExecutableSuffix));
}

fs::path installed_executable_path(const Root& root) { return executable_path_in(root); }
fs::path staged_executable_path(const Root& root) {
    return root / (std::string(kProgramName) + "-staged" + std::string(kExecutableSuffix));
}
fs::path session_json_path(const Root& root) { return root / "session.json"; }

fs::path state_dir(const Root& root) { return root / "state"; }
fs::path desired_json_path(const Root& root) { return state_dir(root) / "desired.json"; }
fs::path status_json_path(const Root& root) { return state_dir(root) / "status.json"; }
fs::path update_json_path(const Root& root) { return state_dir(root) / "update.json"; }
fs::path update_pkg_path(const Root& root) { return state_dir(root) / "update.pkg"; }
fs::path ui_state_path(const Root& root) { return state_dir(root) / "ui.json"; }
fs::path machine_id_path(const Root& root) { return state_dir(root) / "machine-id"; }
fs::path running_marker_path(const Root& root) { return state_dir(root) / "running"; }
fs::path test_crash_marker_path(const Root& root) { return state_dir(root) / "test-crash"; }
fs::path downloads_resumed_marker_path(const Root& root) { return state_dir(root) / "downloads-resumed"; }
fs::path ipc_socket_path(const Root& root) { return state_dir(root) / (std::string(kProgramName) + ".sock"); }
fs::path agent_lock_path(const Root& root) { return state_dir(root) / (std::string(kProgramName) + ".lock"); }
fs::path data_root_marker_path(const Root& root) { return state_dir(root) / "data-root"; }

fs::path models_dir(const Root& root) { return root / "models"; }
// model_name must be relative: operator/ drops the left side when the right side is an absolute
// path. The same holds for engine_dir and framework_dir.
fs::path model_file_path(const Root& root, std::string_view model_name) { return models_dir(root) / model_name; }

fs::path logs_dir(const Root& root) { return root / "logs"; }
fs::path agent_log_path(const Root& root) { return logs_dir(root) / "agent.log"; }
fs::path llm_log_path(const Root& root) { return logs_dir(root) / "llm.log"; }
fs::path stt_log_path(const Root& root) { return logs_dir(root) / "stt.log"; }

fs::path engines_dir(const Root& root) { return root / "engines"; }
fs::path engine_dir(const Root& root, std::string_view engine_name) { return engines_dir(root) / engine_name; }
fs::path swap_config_path(const Root& root) { return engine_dir(root, "llm") / "swap_config.json"; }

fs::path frameworks_dir(const Root& root) { return root / "frameworks"; }
fs::path framework_dir(const Root& root, std::string_view framework) { return frameworks_dir(root) / framework; }

fs::path previous_dir(const Root& root) { return root / "previous"; }
fs::path previous_binary_path(const Root& root) { return executable_path_in(previous_dir(root)); }
fs::path migrated_from_path(const Root& root) { return previous_dir(root) / "migrated-from.json"; }

namespace {

// The marker is created once and never rewritten: its presence is all it says.
Status write_data_root_marker(const Root& root) {
    const fs::path marker = data_root_marker_path(root);
    // O_EXCL makes the existence test and the creation one step, so of two processes starting
    // together one creates the marker and the other gets EEXIST, which counts as success.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return fail(CoreError::message(fmt::format("cannot create {}: {}", marker.string(), IoError::last().text())));
    }
    static constexpr std::string_view kText = "quorvane data root\n";
    // The umask can take bits away from the mode given to open (0600 under umask 0277 becomes
    // 0400), so fchmod sets it exactly. A short write counts as failure.
    const bool whole = ::fchmod(fd, 0600) == 0 && ::write(fd, kText.data(), kText.size()) == ssize_t(kText.size());
    // Read before close, which may overwrite errno.
    const IoError error = IoError::last();
    ::close(fd);
    if (!whole) return fail(CoreError::io(error));
    return {};
}

// Why a folder could not be made, in words a user can act on: the folder, the system's reason
// and, when the nearest existing folder above it belongs to someone else, whose it is.
CoreError folder_failure(const fs::path& dir, const IoError& error) {
    std::string text = fmt::format("cannot create {}: {}", dir.string(), error.text());
    // Climbs from the parent to the nearest folder that can be examined. If /srv/a/b fails and
    // only /srv exists, owned by uid 0, user 1000 is told that /srv belongs to uid 0. A relative
    // path ends the climb when its parent becomes empty.
    for (fs::path above = dir.parent_path(); !above.empty(); above = above.parent_path()) {
        struct stat st {};
        if (::stat(above.c_str(), &st) != 0) {
            // "/" is its own parent, so without this test a failing stat there would loop forever.
            if (above == above.parent_path()) break;
            continue;
        }
        if (st.st_uid != ::geteuid())
            text += fmt::format("; {} is owned by uid {}, not you (uid {})", above.string(), st.st_uid, ::geteuid());
        break;
    }
    return CoreError::message(std::move(text));
}

}  // namespace

Status ensure_store_dirs(const Root& root) {
    // Every folder is owner-only whatever the umask: the models and the rollback copy are the
    // user's own as much as the session is.
    const fs::path dirs[] = {root, state_dir(root), models_dir(root), logs_dir(root), previous_dir(root)};
    // The root comes first because the others lie in it, and the marker last because it needs the
    // state folder.
    for (const auto& dir : dirs) {
        if (auto made = create_dir_all(dir, 0700); !made) return fail(folder_failure(dir, made.error()));
    }
    return write_data_root_marker(root);
}

Result<std::vector<fs::path>> secure_store_dirs(const Root& root) {
    const uid_t own_uid = ::geteuid();
    // The flag marks folders whose contents are relied on: these must exist, belong to this user
    // and not be writable by others. Logs are treated more mildly: a missing folder or one of
    // another user is skipped, and a group-writable one is tightened. So mode 0775 is refused on
    // the root but becomes 0700 on logs.
    const std::pair<fs::path, bool> dirs[] = {{root, true}, {state_dir(root), true}, {logs_dir(root), false}};
    std::vector<fs::path> tightened;
    for (const auto& [dir, trusted_contents] : dirs) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT && !trusted_contents) continue;
            return fail(CoreError::io(IoError::last()));
        }
        // Drops the file type bits, leaving permissions plus setuid, setgid and sticky.
        const auto mode = st.st_mode & 07777;
        if (trusted_contents && st.st_uid != own_uid) {
            return fail(CoreError::message(fmt::format(
                "{} belongs to another user (uid {}), not to this one (uid {}); refusing to use it", dir.string(),
                st.st_uid, own_uid)));
        }
        if (trusted_contents && (mode & 022) != 0) {
            return fail(CoreError::message(fmt::format(
                "{} can be written by other users (mode {:04o}); refusing to use it: make it owner-only (chmod 700 {}) "
                "after checking what is in it",
                dir.string(), mode, dir.string())));
        }
        // Only a logs folder can still have a foreign owner here; it is left alone, since an
        // ordinary user may not change its mode.
        if ((mode & 077) == 0 || st.st_uid != own_uid) continue;
        // Masking only removes bits: 0755 becomes 0700, while 0555 becomes 0500 and gains no write
        // permission.
        if (::chmod(dir.c_str(), mode & 0700) != 0) return fail(CoreError::io(IoError::last()));
        tightened.push_back(dir);
    }
    return tightened;
}

bool is_session_file_name(std::string_view name) {
    if (name.size() < 8 || !name.starts_with("session_") || !is_valid_utf8(name)) return false;
    // The last dot decides, so "session_a.b.JSON" passes, while "session_json" has no dot and
    // fails.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return equals_ascii_ignore_case(name.substr(dot + 1), "json");
}

Result<std::vector<fs::path>> session_files_in(const fs::path& dir) {
    // An empty path names the working directory, as every relative path does.
    const fs::path where = dir.empty() ? fs::path(".") : dir;
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(where.c_str()), &::closedir);
    if (!stream) return fail(CoreError::io(IoError::last()));
    std::vector<fs::path> found;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        // Joined to dir, not where: an empty dir yields "session_1.json" without a leading "./".
        // Only the name is tested, so a matching subdirectory is listed too.
        if (is_session_file_name(name)) found.push_back(dir / name);
    }
    return found;
}

}  // namespace qelt_core
