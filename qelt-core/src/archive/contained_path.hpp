#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelt_core::archive {

// The path of an archive entry made relative and plain ("a/./b//c" -> "a/b/c", "a/../b" -> "b"),
// or nothing when it could land outside the directory it is unpacked into: a NUL byte, a root
// or drive prefix, or a ".." that climbs above the top. An empty result means the top itself.
std::optional<std::string> contained_path(std::string_view path);

// Where a link entry at `entry_path` that names `target` points, as a contained path, or
// nothing when the target is absolute or leads outside the top. A hard link names its target
// from the top of the archive; a symbolic one from the directory that holds the link.
std::optional<std::string> symlink_destination(std::string_view entry_path, std::string_view target);
std::optional<std::string> hardlink_destination(std::string_view target);

// The last component of a contained path ("a/b/c" -> "c"); empty for the top.
std::string_view final_component(std::string_view contained);

// The components of a path split at "/" and "\\", empty ones dropped ("a//b\\c" -> a, b, c).
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace qelt_core::archive
