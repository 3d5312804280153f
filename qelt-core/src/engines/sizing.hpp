#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engines/gguf.hpp"

// Sizing the language models served together: the memory left after the weights is shared
// between them, each model without a set context gets the largest that fits (halving from
// its trained length towards a floor), and the footprints decide how many models may stay
// loaded side by side. Reads only file sizes and GGUF headers; blocking; never fails.
namespace qelt_core::engines {

inline constexpr std::string_view kLlmTarget = "qelt_core::engines::llm";

struct ModelSpec {
    std::filesystem::path path;
    std::optional<std::uint32_t> n_ctx;
    std::optional<std::uint32_t> n_gpu_layers;
};

struct ModelFootprint {
    std::uint64_t size_bytes = 0;  // the largest value when the file size is unreadable
    std::optional<std::uint64_t> kv_bytes;  // only for a context chosen here
    std::optional<std::uint32_t> context;
    bool operator==(const ModelFootprint&) const = default;
};

// What sizing plans against: the machine's memory and the usable GPU memory (none when no
// GPU list is known).
struct MemoryFacts {
    std::uint64_t total_memory = 0;
    std::optional<std::uint64_t> gpu_budget;
};
MemoryFacts current_memory_facts();

// The key-value cache of a model at `context` tokens.
std::uint64_t kv_cache_bytes(const GgufSummary& summary, std::uint32_t context);

// One footprint per spec, in order. With `warnings`, a set context beyond the trained one
// warns and one that may not fit is noted at info.
std::vector<ModelFootprint> size_models(const std::vector<ModelSpec>& specs, bool warnings, const MemoryFacts& memory);
std::vector<ModelFootprint> size_models(const std::vector<ModelSpec>& specs, bool warnings);
inline std::vector<ModelFootprint> size_models_quiet(const std::vector<ModelSpec>& specs) {
    return size_models(specs, false);
}

// How many models may stay resident together: the memory tier (1 below 16 GiB, 2 below
// 32 GiB, else 3), or 0 when the footprints need more than two thirds of the memory.
std::uint8_t resident_capacity(const std::vector<ModelFootprint>& footprints, std::uint64_t total_memory);

}  // namespace qelt_core::engines
