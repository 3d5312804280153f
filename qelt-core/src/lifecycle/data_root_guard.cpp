#include "lifecycle/data_root_guard.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/paths.hpp"
#include "lifecycle/path_compare.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    return !ec && type != fs::file_type::not_found && type != fs::file_type::none;
}

bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool is_plain_directory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

fs::path absolute_form(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

// The path as the file system sees it: absolute, links resolved where they exist.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = absolute_form(path);
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute : canonical;
}

CoreError refused(const fs::path& root, std::string_view why) {
    return CoreError::message(fmt::format("refusing to remove {}: {}", root.string(), why));
}

// Both homes count: HOME may name another folder than the user's own while a command runs.
std::vector<fs::path> home_folders() {
    std::vector<fs::path> homes;
    for (const auto& home : {user_home_dir(), password_home_dir()}) {
        if (!home) continue;
        homes.push_back(absolute_form(*home));
        homes.push_back(resolved(*home));
    }
    return homes;
}

bool holds_a_home(const fs::path& folder) {
    for (const fs::path& home : home_folders()) {
        if (path_has_prefix(home, folder)) return true;
    }
    return false;
}

// The agent's own making: the marker it writes when it first sets a root up, or, on a root of
// an older agent, the state folder together with a file only the agent keeps there.
bool made_by_the_agent(const fs::path& root) {
    if (is_plain_file(data_root_marker_path(root))) return true;
    if (!is_plain_directory(state_dir(root))) return false;
    return is_plain_file(session_json_path(root)) || is_plain_file(desired_json_path(root)) ||
           entry_exists(agent_lock_path(root));
}

}  // namespace

Result<fs::path> check_removable_data_root(const fs::path& root) {
    if (!entry_exists(root)) return fail(CoreError::message(fmt::format("{} does not exist; nothing was removed", root.string())));
    if (std::error_code ec; !fs::exists(root, ec)) {
        const fs::path link = fs::read_symlink(root, ec);
        return fail(CoreError::message(fmt::format("{} leads to {}, which does not exist; nothing was removed",
                                                   root.string(), (ec ? root : link).string())));
    }
    const fs::path lexical = absolute_form(root);
    const fs::path target = resolved(root);
    if (target == target.root_path() || lexical == lexical.root_path())
        return fail(refused(root, "it is the file system's root"));
    if (holds_a_home(lexical) || holds_a_home(target))
        return fail(refused(root, "it is the home folder or a folder that holds it"));
    if (!is_plain_directory(target)) return fail(refused(root, "it is not a folder"));
    if (!made_by_the_agent(target))
        return fail(refused(root, "it is not a data root quorvane made (no state/data-root, nor state/ with "
                                  "session.json, desired.json or the agent's lock)"));
    return target;
}

}  // namespace qelt_core::lifecycle
