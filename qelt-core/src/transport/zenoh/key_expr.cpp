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

bool is_sub_wild(std::string_view pattern, std::size_t at) {
    return at + 1 < pattern.size() && pattern[at] == '$' && pattern[at + 1] == '*';
}

// Matches one chunk of a pattern that may hold "$*" (any run of characters) against a
// concrete chunk. On a mismatch only the last "$*" is widened, never an earlier one, so the
// work is bounded by the product of the two lengths whatever the pattern holds.
bool chunk_matches(std::string_view pattern, std::string_view chunk) {
    if (pattern == "*") return true;
    constexpr auto none = std::string_view::npos;
    std::size_t p = 0, c = 0, resume_p = none, resume_c = 0;
    while (c < chunk.size()) {
        if (is_sub_wild(pattern, p)) {
            p += 2;
            resume_p = p;
            resume_c = c;
        } else if (p < pattern.size() && pattern[p] == chunk[c]) {
            ++p;
            ++c;
        } else if (resume_p != none) {
            p = resume_p;
            c = ++resume_c;
        } else {
            return false;
        }
    }
    while (is_sub_wild(pattern, p)) p += 2;
    return p == pattern.size();
}

// Walks the key's chunks once, keeping the set of pattern positions reachable so far ("**"
// may stand for no chunk or for any number of them): no backtracking, so a pattern of many
// "**" costs its length times the key's, never more.
bool chunks_match(std::span<const std::string_view> pattern, std::span<const std::string_view> key) {
    const std::size_t n = pattern.size();
    std::vector<char> active(n + 1, 0), next(n + 1, 0);
    const auto close_over_double_stars = [&](std::vector<char>& states) {
        for (std::size_t i = 0; i < n; ++i) {
            if (states[i] && pattern[i] == "**") states[i + 1] = 1;
        }
    };
    active[0] = 1;
    close_over_double_stars(active);
    for (const auto chunk : key) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!active[i]) continue;
            if (pattern[i] == "**") {
                next[i] = 1;
                any = true;
            } else if (chunk_matches(pattern[i], chunk)) {
                next[i + 1] = 1;
                any = true;
            }
        }
        if (!any) return false;
        close_over_double_stars(next);
        active.swap(next);
    }
    return active[n] != 0;
}

}  // namespace

Status check_key_expr(std::string_view key) {
    if (key.empty()) return refuse("empty", key);
    if (key.front() == '/' || key.back() == '/') return refuse("leading or trailing '/'", key);
    if (key.find("//") != std::string_view::npos) return refuse("empty chunk", key);
    bool wild = false;
    for (const char c : key) {
        if (c == '#' || c == '?') return refuse(fmt::format("forbidden character '{}'", c), key);
        wild = wild || c == '*' || c == '$';
    }
    // Every put names a plain key: without '*' or '$' no chunk can be refused, and the check
    // costs the publish path no more than this one pass.
    if (!wild) return {};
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
