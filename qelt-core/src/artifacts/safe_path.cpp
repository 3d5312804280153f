#include "artifacts/safe_path.hpp"

#include <cctype>
#include <vector>

namespace qelt_core::artifacts {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> split_components(std::string_view path) {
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

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> contained_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || is_rooted(path)) return std::nullopt;
    std::vector<std::string_view> stack;
    if (!push_components(stack, split_components(path))) return std::nullopt;
    return join(stack);
}

std::optional<std::string> symlink_destination(std::string_view entry_path, std::string_view target) {
    if (target.empty() || target.find('\0') != std::string_view::npos || is_rooted(target)) return std::nullopt;
    auto entry = contained_path(entry_path);
    if (!entry || entry->empty()) return std::nullopt;
    std::vector<std::string_view> stack = split_components(*entry);
    stack.pop_back();  // the link itself; its target is read from the directory holding it
    if (!push_components(stack, split_components(target))) return std::nullopt;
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

bool is_safe_store_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.starts_with('/')) return false;
    for (auto part : split_components(path)) {
        auto decoded = percent_decoded(part);
        if (decoded == "..") return false;
    }
    return true;
}

}  // namespace qelt_core::artifacts
