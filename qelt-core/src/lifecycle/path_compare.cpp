#include "lifecycle/path_compare.hpp"

#include <vector>

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

// The components that count: the empty one that a trailing separator leaves is dropped.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

}  // namespace

bool path_has_prefix(const fs::path& path, const fs::path& prefix) {
    const auto whole = components(path);
    const auto head = components(prefix);
    if (head.size() > whole.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] != whole[i]) return false;
    }
    return true;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return a.native() == b.native() || components(a) == components(b);
}

}  // namespace qelt_core::lifecycle
