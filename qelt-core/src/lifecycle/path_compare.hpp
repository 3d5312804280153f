#pragma once

#include <filesystem>

// Lexical path comparisons: component by component, nothing resolved on the file system.
namespace qelt_core::lifecycle {

// Whether `prefix` is `path` or one of its parents ("/a/b" is a prefix of "/a//b/c").
bool path_has_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Equal as bytes, or component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qelt_core::lifecycle
