#include "archive/contained_path.hpp"

#include <cctype>

namespace qelt_core::archive {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Resolves `parts` onto `stack`, refusing any ".." that would pop past the top.
bool push_components(std::vector<std::string_view>& stack, const std::vector<std::string_view>& parts) {
    for (auto part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
    }
    return true;
}

std::string join(const std::vector<std::string_view>& parts) {
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

bool is_rooted(std::string_view path) {
    if (path.empty()) return false;
    if (is_separator(path.front())) return true;
    // A drive prefix ("C:") roots a name on the systems that made many zip files.
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

}  // namespace

std::optional<std::string> contained_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || is_rooted(path)) return std::nullopt;
    std::vector<std::string_view> stack;
    if (!push_components(stack, path_components(path))) return std::nullopt;
    return join(stack);
}

std::optional<std::string> symlink_destination(std::string_view entry_path, std::string_view target) {
    if (target.empty() || target.find('\0') != std::string_view::npos || is_rooted(target)) return std::nullopt;
    auto entry = contained_path(entry_path);
    if (!entry || entry->empty()) return std::nullopt;
    std::vector<std::string_view> stack = path_components(*entry);
    stack.pop_back();  // the link itself; its target is read from the directory holding it
    if (!push_components(stack, path_components(target))) return std::nullopt;
    return join(stack);
}

std::optional<std::string> hardlink_destination(std::string_view target) {
    auto resolved = contained_path(target);
    if (!resolved || resolved->empty()) return std::nullopt;
    return resolved;
}

std::string_view final_component(std::string_view contained) {
    auto slash = contained.rfind('/');
    return slash == std::string_view::npos ? contained : contained.substr(slash + 1);
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            if (i > start) parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace qelt_core::archive
