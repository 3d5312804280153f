#include "transport/zenoh/key_expr.hpp"

#include <span>
#include <vector>

#include <fmt/format.h>

namespace qelt_core::transport::zenoh {
namespace {

Status refuse(std::string_view reason, std::string_view key) {
    return fail(CoreError::zenoh(fmt::format("invalid key expression: {}: {}", reason, key)));
}

std::vector<std::string_view> chunks_of(std::string_view key) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto slash = key.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(key.substr(start));
            return out;
        }
        out.push_back(key.substr(start, slash - start));
        start = slash + 1;
    }
}

// Matches one chunk of a pattern that may hold "$*" (any run of characters) against a
// concrete chunk.
bool chunk_matches(std::string_view pattern, std::string_view chunk) {
    if (pattern == "*") return true;
    const auto star = pattern.find("$*");
    if (star == std::string_view::npos) return pattern == chunk;
    const auto head = pattern.substr(0, star);
    if (!chunk.starts_with(head)) return false;
    const auto rest = pattern.substr(star + 2);
    for (std::size_t i = head.size(); i <= chunk.size(); ++i) {
        if (chunk_matches(rest, chunk.substr(i))) return true;
    }
    return false;
}

bool chunks_match(std::span<const std::string_view> pattern, std::span<const std::string_view> key) {
    if (pattern.empty()) return key.empty();
    if (pattern.front() == "**") {
        for (std::size_t skip = 0; skip <= key.size(); ++skip) {
            if (chunks_match(pattern.subspan(1), key.subspan(skip))) return true;
        }
        return false;
    }
    if (key.empty()) return false;
    return chunk_matches(pattern.front(), key.front()) && chunks_match(pattern.subspan(1), key.subspan(1));
}

}  // namespace

Status check_key_expr(std::string_view key) {
    if (key.empty()) return refuse("empty", key);
    if (key.front() == '/' || key.back() == '/') return refuse("leading or trailing '/'", key);
    if (key.find("//") != std::string_view::npos) return refuse("empty chunk", key);
    for (const char c : key) {
        if (c == '#' || c == '?') return refuse(fmt::format("forbidden character '{}'", c), key);
    }
    const auto chunks = chunks_of(key);
    std::string_view previous;
    for (const auto chunk : chunks) {
        if (chunk == "*" || chunk == "**") {
            if (previous == "**" && chunk == "**") return refuse("'**/**' is not canonical", key);
            if (previous == "**" && chunk == "*") return refuse("'**/*' is not canonical, use '*/**'", key);
            previous = chunk;
            continue;
        }
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i] == '$') {
                if (i + 1 >= chunk.size() || chunk[i + 1] != '*') return refuse("'$' outside '$*'", key);
                if (chunk == "$*") return refuse("'$*' alone is not canonical, use '*'", key);
                if (chunk.substr(i + 2).starts_with("$*")) return refuse("'$*$*' is not canonical", key);
                ++i;
            } else if (chunk[i] == '*') {
                return refuse("'*' inside a chunk", key);
            }
        }
        previous = chunk;
    }
    return {};
}

Status check_concrete_key(std::string_view key) {
    if (auto ok = check_key_expr(key); !ok) return ok;
    if (key.find('*') != std::string_view::npos) return refuse("wildcards are not allowed here", key);
    return {};
}

bool key_expr_matches(std::string_view pattern, std::string_view key) {
    if (pattern == key) return true;
    const auto p = chunks_of(pattern);
    const auto k = chunks_of(key);
    return chunks_match(p, k);
}

}  // namespace qelt_core::transport::zenoh
