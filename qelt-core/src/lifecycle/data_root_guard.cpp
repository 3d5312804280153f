#include "lifecycle/data_root_guard.hpp"

#include <algorithm>
#include <system_error>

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

// The path as the file system sees it: absolute, links resolved where they exist.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

CoreError refused(const fs::path& root, std::string_view why) {
    return CoreError::message(fmt::format("refusing to remove {}: {}", root.string(), why));
}

}  // namespace

Status check_removable_data_root(const fs::path& root) {
    if (!entry_exists(root)) return {};
    const fs::path target = resolved(root);
    if (target == target.root_path()) return fail(refused(root, "it is the file system's root"));
    if (const auto home = user_home_dir(); home && path_has_prefix(resolved(*home), target))
        return fail(refused(root, "it is the home folder or a folder that holds it"));
    const bool holds_own_entry = entry_exists(installed_executable_path(root)) || entry_exists(state_dir(root)) ||
                                 entry_exists(session_json_path(root));
    if (!holds_own_entry)
        return fail(refused(root, "it holds none of quorvane's own files (quorvane, state/, session.json)"));
    return {};
}

}  // namespace qelt_core::lifecycle
