#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "foundation/error.hpp"

// The few facts of a GGUF model file that model sizing needs (trained context, key-value
// cache bytes per token, layers, sliding window), read from the metadata section only: the
// tensor table and the weights are never touched, and bulky values (long strings, the
// vocabulary, float arrays, long arrays) are passed over by seeking.
namespace qelt_core::engines {

inline constexpr std::string_view kGgufTarget = "qelt_core::engines::gguf";

struct GgufSummary {
    std::optional<std::uint32_t> context_length;
    std::uint64_t kv_bytes_per_token = 0;
    std::uint64_t swa_kv_bytes_per_token = 0;
    std::uint32_t block_count = 0;
    std::uint32_t sliding_window = 0xFFFFFFFFu;  // no window
    bool operator==(const GgufSummary&) const = default;
};

// One kept metadata value; skipped values leave no entry.
using GgufValue = std::variant<std::uint64_t, std::string, std::vector<std::uint64_t>, std::vector<bool>>;
using GgufMetadata = std::unordered_map<std::string, GgufValue>;

// Reads the metadata key-values of an open GGUF file from its start. The error is the plain
// text of the format fault ("not a GGUF file", "key too long", …) or of the I/O failure.
std::expected<GgufMetadata, std::string> read_gguf_metadata(int fd);

// The value stored under "{arch}.{key}", or none.
const GgufValue* gguf_arch_value(const GgufMetadata& metadata, std::string_view arch, std::string_view key);

// The summary the metadata describes; none without an architecture text, a block count of
// at most 4096, a head count, or a key length (direct or from the embedding length).
std::optional<GgufSummary> summarize_gguf(const GgufMetadata& metadata);

// The summary of the file at `path`, none for anything unreadable. Results (none included)
// are cached per path while the file's size and modification time stay the same.
std::optional<GgufSummary> gguf_read_header(const std::filesystem::path& path);

namespace detail {
// Empties the header cache (tests and benchmarks).
void clear_gguf_cache();
}  // namespace detail

}  // namespace qelt_core::engines
