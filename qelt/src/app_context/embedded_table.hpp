#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The layout of the data that the build tool generates from the web build. Only the asset set
// and the context read it.
namespace quorvane::app_context::embedded {

struct StoredAsset {
    std::string_view path;
    std::size_t offset;  // into the blob
    std::size_t size;    // of the Brotli stream
};

struct EmbeddedTable {
    std::span<const StoredAsset> assets;
    std::span<const int> slots;  // asset index per slot, -1 for an empty slot
    std::uint32_t seed;
    std::span<const std::string_view> script_hashes;
    const unsigned char* blob;
    const unsigned char* window_icon_rgba;
    std::uint32_t icon_width;
    std::uint32_t icon_height;
};

const EmbeddedTable& table();

}  // namespace quorvane::app_context::embedded
