#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

// The data root and the fixed places beneath it. Everything here is a pure path
// computation except ensure_store_dirs and session_files_in. A relative root stays
// relative: it is taken against the working directory at each use.
namespace qelt_core {

inline constexpr std::string_view kProgramName = "quorvane";
inline constexpr std::string_view kExecutableSuffix = "";  // Linux executables carry none
inline constexpr std::string_view kRootEnv = "QELT_ROOT";

// QELT_ROOT exactly as set (even empty); else "quorvane" in the user data directory
// (XDG_DATA_HOME when absolute, else $HOME/.local/share, else the passwd home);
// else ./quorvane. Reads the environment at each call.
std::filesystem::path resolve_data_root();

// The user's standard directories, looked up afresh at each call. Home: HOME when set and
// not empty, else the password entry's. Data: XDG_DATA_HOME when absolute, else
// ".local/share" in the home (the rule behind resolve_data_root). Configuration:
// XDG_CONFIG_HOME when absolute, else ".config" in the home. None without a home.
std::optional<std::filesystem::path> user_home_dir();
// The home of the password entry alone, whatever HOME says.
std::optional<std::filesystem::path> password_home_dir();
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_config_dir();

// The executable's place in any directory: the data root, a legacy installation.
std::filesystem::path executable_path_in(const std::filesystem::path& dir);
inline std::filesystem::path binary_path_in(const std::filesystem::path& dir) { return executable_path_in(dir); }

using Root = std::filesystem::path;

std::filesystem::path installed_executable_path(const Root& root);  // R/quorvane
std::filesystem::path staged_executable_path(const Root& root);     // R/quorvane-staged
std::filesystem::path session_json_path(const Root& root);          // R/session.json

std::filesystem::path state_dir(const Root& root);                  // R/state
std::filesystem::path desired_json_path(const Root& root);          // R/state/desired.json
std::filesystem::path status_json_path(const Root& root);           // R/state/status.json
std::filesystem::path update_json_path(const Root& root);           // R/state/update.json
std::filesystem::path update_pkg_path(const Root& root);            // R/state/update.pkg
std::filesystem::path ui_state_path(const Root& root);              // R/state/ui.json
std::filesystem::path machine_id_path(const Root& root);            // R/state/machine-id
std::filesystem::path running_marker_path(const Root& root);        // R/state/running
std::filesystem::path test_crash_marker_path(const Root& root);     // R/state/test-crash
std::filesystem::path downloads_resumed_marker_path(const Root& root);  // R/state/downloads-resumed
std::filesystem::path ipc_socket_path(const Root& root);            // R/state/quorvane.sock
std::filesystem::path agent_lock_path(const Root& root);            // R/state/quorvane.lock
// Written once when the agent first sets the root up: what tells a data root apart from any
// folder that happens to hold a "state" entry, before anything in it is removed.
std::filesystem::path data_root_marker_path(const Root& root);      // R/state/data-root

std::filesystem::path models_dir(const Root& root);                 // R/models
std::filesystem::path model_file_path(const Root& root, std::string_view model_name);  // R/models/<name>

std::filesystem::path logs_dir(const Root& root);                   // R/logs
std::filesystem::path agent_log_path(const Root& root);             // R/logs/agent.log
std::filesystem::path llm_log_path(const Root& root);               // R/logs/llm.log
std::filesystem::path stt_log_path(const Root& root);               // R/logs/stt.log

std::filesystem::path engines_dir(const Root& root);                // R/engines
std::filesystem::path engine_dir(const Root& root, std::string_view engine_name);  // R/engines/<name>
std::filesystem::path swap_config_path(const Root& root);           // R/engines/llm/swap_config.json

std::filesystem::path frameworks_dir(const Root& root);             // R/frameworks
std::filesystem::path framework_dir(const Root& root, std::string_view framework);  // R/frameworks/<name>

std::filesystem::path previous_dir(const Root& root);               // R/previous
std::filesystem::path previous_binary_path(const Root& root);       // R/previous/quorvane
std::filesystem::path migrated_from_path(const Root& root);         // R/previous/migrated-from.json

// Creates R, R/state, R/models, R/logs and R/previous, in that order, with missing parents,
// every one owner-only (0700) whatever the umask, then the root's marker (0600) when it is
// missing. Existing directories are left as they are (secure_store_dirs judges them). Stops at
// the first failure, with a message that names the folder, the reason and, when a folder above
// belongs to another user, whose it is.
Status ensure_store_dirs(const Root& root);

// Judges the existing R, R/state and R/logs before the agent trusts what is in them. R or
// R/state owned by another user, or writable by anyone but their owner, is refused (kind
// Message, naming the folder and what to do): someone else could have put their own socket
// or session there. A folder of the three that others may read or enter is made owner-only;
// the result lists those, for one warning.
Result<std::vector<std::filesystem::path>> secure_store_dirs(const Root& root);

// The session-file rule of the legacy import: a UTF-8 name of at least 8 bytes that
// begins with "session_" and whose extension is "json" in any ASCII case.
bool is_session_file_name(std::string_view file_name);

// The entries of `dir` that follow the session-file rule, in directory order. Fails
// (kind Io) only when the directory cannot be opened.
Result<std::vector<std::filesystem::path>> session_files_in(const std::filesystem::path& dir);

}  // namespace qelt_core
