/*
 * Plans how much memory each served model may spend on its context. size_models reads the file
 * size and GGUF header of each spec, takes the weights off two thirds of the machine's memory and
 * splits the rest evenly; a known GPU budget gives a second share, and models with a part on the
 * GPU get the smaller of the two. choose_context then shrinks a context until its cache fits that
 * share. resident_capacity adds the resulting footprints up and decides how many models may stay
 * loaded. An unreadable file travels through all this as the largest value.
 */
#include "engines/sizing.hpp"

#include <algorithm>
#include <limits>

#include "engines/gpu.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"
#include "foundation/utf8.hpp"

namespace qelt_core::engines {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kUnreadable = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kContextCeiling = 65536;
constexpr std::uint32_t kContextFloor = 4096;
constexpr std::uint32_t kDefaultContext = 4096;
constexpr std::uint64_t kBytesPerContextUnit = 20480;
constexpr std::uint64_t kGiB16 = 17179869184ull;
constexpr std::uint64_t kGiB32 = 34359738368ull;

// Both helpers stop at the largest value instead of wrapping, so a huge need can't turn into a
// small one and an unreadable size stays the largest value when more is added.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kUnreadable - b ? kUnreadable : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kUnreadable / b ? kUnreadable : a * b; }

// Dividing first keeps the product from overflowing, at the cost of the remainder: 17179869184
// gives 5726623061 * 2 = 11453246122.
std::uint64_t model_share_limit(std::uint64_t total) { return (total / 3) * 2; }

std::uint64_t file_size_or_marker(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? kUnreadable : static_cast<std::uint64_t>(size);
}

// Bytes of the file counted against the GPU budget. With 10 layers set and 40 blocks, a file of
// 4000000000 bytes counts 100000000 * 10 = 1000000000. An unset layer count, one that reaches the
// block count, or a missing header counts the whole file; an unreadable size counts nothing, so it
// takes no GPU share.
std::uint64_t gpu_part(const ModelSpec& spec, std::uint64_t size, const std::optional<GgufSummary>& summary) {
    if (size == kUnreadable || spec.n_gpu_layers == 0u) return 0;
    if (spec.n_gpu_layers && summary && summary->block_count > 0 && *spec.n_gpu_layers < summary->block_count) {
        return mul(*spec.n_gpu_layers, size / summary->block_count);
    }
    return size;
}

std::string model_label(const fs::path& path) {
    return path.has_filename() ? utf8_lossy(path.filename().string()) : std::string();
}

// A trained length of 40000 is tried as 40000, 20000, 10000 and 5000, and then becomes 4096,
// because half of 5000 lies below the floor. The floor is returned without asking whether it fits,
// so the result may be over budget. A model trained for 4096 or fewer tokens keeps its own length.
std::uint32_t choose_context(const GgufSummary& summary, std::uint64_t budget) {
    const std::uint32_t start =
        summary.context_length ? std::min(*summary.context_length, kContextCeiling) : kContextCeiling;
    const std::uint32_t floor = std::min(start, kContextFloor);
    std::uint32_t c = start;
    if (start <= kContextFloor) return c;
    for (;;) {
        if (kv_cache_bytes(summary, c) <= budget) break;
        const std::uint32_t half = c / 2;
        c = std::max(half, floor);
        if (half <= floor) break;
    }
    return c;
}

}  // namespace

MemoryFacts current_memory_facts() { return MemoryFacts{total_memory_bytes(), gpu_memory_budget()}; }

std::uint64_t kv_cache_bytes(const GgufSummary& summary, std::uint32_t context) {
    std::uint32_t window = 0xFFFFFFFFu;
    // The sliding-window part of the cache stops growing at four windows plus 512 tokens: a window
    // of 4096 gives 16896, so at a context of 65536 that part is charged for 16896 tokens and the
    // other part for all 65536. From 2^30 on, the window sets no cap.
    if (summary.sliding_window < (1u << 30)) {
        window = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{summary.sliding_window} * 4 + 512, 0xFFFFFFFFu));
    }
    return add(mul(summary.kv_bytes_per_token, context), mul(summary.swa_kv_bytes_per_token, std::min(context, window)));
}

std::vector<ModelFootprint> size_models(const std::vector<ModelSpec>& specs, bool warnings, const MemoryFacts& memory) {
    const std::size_t n = specs.size();
    std::vector<std::uint64_t> sizes;
    std::vector<std::optional<GgufSummary>> summaries;
    for (const auto& spec : specs) {
        sizes.push_back(file_size_or_marker(spec.path));
        summaries.push_back(gguf_read_header(spec.path));
    }

    std::uint64_t weights = 0;
    for (const auto size : sizes) {
        // An unreadable size would push the sum to its largest value and leave the other models no
        // share.
        if (size != kUnreadable) weights = add(weights, size);
    }
    const std::uint64_t limit = model_share_limit(memory.total_memory);
    // Compared before subtracting, because the unsigned difference would wrap to a huge share.
    const std::uint64_t left = weights >= limit ? 0 : limit - weights;
    const std::uint64_t ram_share = left / (n == 0 ? 1 : n);

    std::vector<std::uint64_t> gpu_parts;
    std::uint64_t gpu_sum = 0;
    std::uint64_t on_gpu = 0;
    for (std::size_t i = 0; i < n; ++i) {
        gpu_parts.push_back(gpu_part(specs[i], sizes[i], summaries[i]));
        gpu_sum = add(gpu_sum, gpu_parts.back());
        // Only models with a part on the GPU divide its remaining budget; the others are held to
        // the RAM share alone.
        if (gpu_parts.back() > 0) ++on_gpu;
    }
    std::optional<std::uint64_t> gpu_share;
    if (memory.gpu_budget) {
        const std::uint64_t gpu_left = gpu_sum >= *memory.gpu_budget ? 0 : *memory.gpu_budget - gpu_sum;
        gpu_share = gpu_left / (on_gpu == 0 ? 1 : on_gpu);
    }

    std::vector<ModelFootprint> footprints;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t budget =
            gpu_parts[i] > 0 && gpu_share ? std::min(*gpu_share, ram_share) : ram_share;
        ModelFootprint footprint{.size_bytes = sizes[i]};
        const auto& summary = summaries[i];
        // A set context is kept even when it is over budget. Its cache size stays empty, and
        // resident_capacity estimates it instead.
        if (specs[i].n_ctx) {
            const std::uint32_t n_ctx = *specs[i].n_ctx;
            footprint.context = n_ctx;
            if (warnings && summary) {
                const std::string model = model_label(specs[i].path);
                if (summary->context_length && n_ctx > *summary->context_length) {
                    log::warn(kLlmTarget, "context size is larger than the model was trained for",
                              {log::field("model", model), log::field("n_ctx", n_ctx),
                               log::field("trained", *summary->context_length)});
                }
                if (kv_cache_bytes(*summary, n_ctx) > budget) {
                    log::info(kLlmTarget, "context size may not fit in memory next to the other served models",
                              {log::field("model", model), log::field("n_ctx", n_ctx)});
                }
            }
        } else if (summary) {
            const std::uint32_t c = choose_context(*summary, budget);
            footprint.context = c;
            footprint.kv_bytes = kv_cache_bytes(*summary, c);
        }
        footprints.push_back(footprint);
    }
    return footprints;
}

std::vector<ModelFootprint> size_models(const std::vector<ModelSpec>& specs, bool warnings) {
    return size_models(specs, warnings, current_memory_facts());
}

std::uint8_t resident_capacity(const std::vector<ModelFootprint>& footprints, std::uint64_t total_memory) {
    const std::uint8_t tier = total_memory < kGiB16 ? 1 : total_memory < kGiB32 ? 2 : 3;
    std::uint64_t need = 0;
    for (const auto& f : footprints) {
        // Without a computed cache the estimate grows with file size and context: 5000000000 bytes
        // at 4096 tokens give 1000000000, a fifth of the file. An unreadable size takes the need
        // to the largest value, so the capacity becomes 0.
        const std::uint64_t extra =
            f.kv_bytes ? *f.kv_bytes : mul(f.size_bytes, f.context.value_or(kDefaultContext)) / kBytesPerContextUnit;
        need = add(need, add(f.size_bytes, extra));
    }
    return need > model_share_limit(total_memory) ? 0 : tier;
}

}  // namespace qelt_core::engines
