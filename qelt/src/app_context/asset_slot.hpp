#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane::app_context {

// The slot of a path in the embedded asset table: FNV-1a over the path, started from a seed
// that the build tool picks so that every path of the set lands in a slot of its own. The tool
// and the lookup share this one function, so a lookup is one hash and one comparison.
constexpr std::size_t asset_slot(std::string_view path, std::uint32_t seed, std::size_t slots) {
    std::uint64_t h = 14695981039346656037ULL ^ seed;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h % slots);
}

}  // namespace quorvane::app_context
