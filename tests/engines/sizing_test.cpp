/*
 * Checks how much context each model gets for the memory at hand, and how many models may stay
 * resident. Model files are built with a chosen header and stretched to a chosen size, so weights
 * of several gigabytes can be tested cheaply. Sizing reads the header, picks or accepts a context
 * and yields footprints, which the capacity rule then weighs against the memory. Header summaries
 * are cached across calls, so the cache is cleared wherever a file may be rewritten.
 */
#include "engines/sizing.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/gguf_builder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qelt_core::engines;
using qelt_test::GgufBuilder;
namespace fs = std::filesystem;

constexpr std::uint64_t k16GiB = 17179869184ull;
constexpr std::uint64_t k8GiB = 8589934592ull;

class SizingTest : public ::testing::Test {
protected:
    // The cache outlives a single test, and several tests use the name m.gguf for different
    // headers.
    void SetUp() override { detail::clear_gguf_cache(); }

    // A sparse model file of `size` bytes whose header is `b`.
    fs::path model(const std::string& name, const GgufBuilder& b, std::uint64_t size) {
        const fs::path p = dir.path() / name;
        b.write(p);
        fs::resize_file(p, size);
        return p;
    }
    // 32 layers × 8 kv heads × 256 × 2 = 131,072 cache bytes per token.
    static GgufBuilder typical(std::uint32_t trained) { return GgufBuilder().model("llama", 32, 32, 8, 128, trained); }

    qelt_test::TempDir dir;
};

TEST_F(SizingTest, ChosenContextAndCapacityFollowTheMemory) {
    const fs::path p = model("m.gguf", typical(32768), 4000000000ull);
    {
        // 32,768 tokens × 131,072 bytes is 4,294,967,296. With the 4,000,000,000 bytes of weights
        // that makes about 8.29 billion, below two thirds of 16 GiB (about 11.45 billion), so the
        // full trained length stands and the capacity is the 2 of this memory tier.
        auto f = size_models({ModelSpec{p, {}, {}}}, true, MemoryFacts{k16GiB, {}});
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].context, 32768u);
        EXPECT_EQ(f[0].kv_bytes, 4294967296ull);
        EXPECT_EQ(resident_capacity(f, k16GiB), 2);
    }
    {
        // Two thirds of 8 GiB is about 5.73 billion, which leaves 1.73 billion beside the weights.
        // The context is halved from 32,768 to 16,384 (2.15 billion, too much) and then to 8,192
        // (1.07 billion, fits).
        auto f = size_models({ModelSpec{p, {}, {}}}, true, MemoryFacts{k8GiB, {}});
        EXPECT_EQ(f[0].context, 8192u);
        EXPECT_EQ(f[0].kv_bytes, 1073741824ull);
        EXPECT_EQ(resident_capacity(f, k8GiB), 1);
    }
}

TEST_F(SizingTest, ContextStartAndHalving) {
    struct Case {
        const char* name;
        GgufBuilder header;
        std::uint64_t memory;
        std::uint32_t expected;
    };
    // This header has no trained context length, so the starting point has to come from the
    // ceiling of 65,536.
    GgufBuilder no_trained;
    no_trained.text("general.architecture", "x").u32("x.block_count", 1).u32("x.attention.head_count", 1)
        .u32("x.attention.key_length", 1);
    // 1 << 50 bytes is so much that memory does not limit the first two cases. In the last two,
    // 3,000,000 bytes hold no useful cache at all: a long training length drops to the floor of
    // 4,096, but one already below the floor is kept, not raised to it.
    const Case cases[] = {
        {"long training starts at the ceiling", typical(131072), 1ull << 50, 65536},
        {"no trained length starts at the ceiling", no_trained, 1ull << 50, 65536},
        {"nothing fits: down to the floor", typical(40000), 3000000, 4096},
        {"short training taken as it is", typical(2048), 3000000, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round rewrites m.gguf at the same size, so a summary kept from the round before
        // could stand in for the new header.
        detail::clear_gguf_cache();
        const fs::path p = model("m.gguf", c.header, 1000);
        auto f = size_models({ModelSpec{p, {}, {}}}, false, MemoryFacts{c.memory, {}});
        EXPECT_EQ(f[0].context, c.expected);
    }
}

TEST_F(SizingTest, SetContextWarnsOnlyWithWarningsOn) {
    const fs::path p = model("big.gguf", typical(8192), 1000);
    {
        qelt_test::LogCapture logs;
        // A context set by the user is kept as given, although it is four times the trained 8,192
        // and its cache of about 4.3 billion bytes cannot fit in 1,000,000. The result is two
        // warnings, not a smaller context, and kv_bytes stays empty because no size was chosen
        // here.
        auto f = size_models({ModelSpec{p, 32768u, {}}}, true, MemoryFacts{1000000, {}});
        EXPECT_EQ(f[0].context, 32768u);
        EXPECT_FALSE(f[0].kv_bytes);
        auto trained = logs.with_message("context size is larger than the model was trained for", "qelt_core::engines::llm");
        ASSERT_EQ(trained.size(), 1u);
        EXPECT_EQ(trained[0].field("trained"), "8192");
        EXPECT_EQ(trained[0].field("model"), "big.gguf");
        EXPECT_EQ(logs.with_message("context size may not fit in memory next to the other served models").size(), 1u);
    }
    {
        qelt_test::LogCapture logs;
        size_models_quiet({ModelSpec{p, 32768u, {}}});
        EXPECT_TRUE(logs.with_message("context size is larger than the model was trained for").empty());
    }
}

TEST_F(SizingTest, GpuLayersDecideWhichBudgetApplies) {
    // A 40-layer model whose cache needs 131,072 bytes per token: on the GPU its budget is the
    // GPU share, which only a short context fits; with no layers on the GPU, the system share.
    const fs::path p = model("m.gguf", GgufBuilder().model("llama", 40, 32, 8, 128, 65536), 4000000000ull);
    // The first figure is system memory, 1 TiB, and the second is GPU memory: the weights plus
    // 600,000,000 bytes.
    const MemoryFacts memory{1ull << 40, 4000000000ull + 600000000ull};
    // The third field of the spec is the number of layers on the GPU. Left empty, it puts the
    // whole model there, which is not the same as 0.
    auto all = size_models({ModelSpec{p, {}, {}}}, false, memory);
    auto none = size_models({ModelSpec{p, {}, 0u}}, false, memory);
    auto ten = size_models({ModelSpec{p, {}, 10u}}, false, memory);
    EXPECT_EQ(all[0].context, 4096u);       // 600 MB left on the GPU
    EXPECT_EQ(none[0].context, 65536u);     // the system share is plenty
    EXPECT_EQ(ten[0].context, 16384u);      // 3.6 GB left after a quarter of the weights
}

TEST_F(SizingTest, UnreadableFileZeroesTheCapacity) {
    auto f = size_models({ModelSpec{dir.path() / "missing.gguf", {}, {}}}, false, MemoryFacts{k16GiB, {}});
    // The largest possible size stands for a file that cannot be read. It exceeds any limit, so
    // the capacity becomes 0 rather than counting the model as free.
    EXPECT_EQ(f[0].size_bytes, UINT64_MAX);
    EXPECT_FALSE(f[0].context);
    EXPECT_EQ(resident_capacity(f, k16GiB), 0);
}

TEST_F(SizingTest, CapacityRule) {
    struct Case {
        const char* name;
        std::vector<ModelFootprint> footprints;
        std::uint64_t memory;
        std::uint8_t expected;
    };
    // The tiers change at exactly 16 GiB, and one byte less gives 1. A model must also fit in two
    // thirds of the memory, where dividing by three comes first: 1,799,999,999 gives
    // 1,199,999,998, just under the 1,200,000,000 needed, so the capacity is 0. In the last case a
    // sum that wrapped round would look tiny and pass, so it has to stop at the maximum.
    const Case cases[] = {
        {"no models: the tier", {}, k16GiB, 2},
        {"just below 16 GiB", {}, k16GiB - 1, 1},
        {"32 GiB", {}, 2 * k16GiB, 3},
        // 1,000,000,000 + 200,000,000 fits in two thirds of 2 GB (1,333,333,332).
        {"default context costs a fifth", {ModelFootprint{1000000000ull, {}, {}}}, 2000000000ull, 1},
        {"need above the limit", {ModelFootprint{1000000000ull, {}, {}}}, 1799999999ull, 0},
        {"set context", {ModelFootprint{1000000000ull, {}, 8192u}}, 2100000000ull, 1},
        {"saturating sum", {ModelFootprint{UINT64_MAX - 10, {}, 4096u}}, UINT64_MAX, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resident_capacity(c.footprints, c.memory), c.expected);
    }
}

TEST_F(SizingTest, CacheEstimateWithWindow) {
    GgufSummary s;
    s.kv_bytes_per_token = 10;
    s.swa_kv_bytes_per_token = 1;
    s.sliding_window = 1024;
    // The ordinary part is 10 × 8,192 = 81,920 bytes. The sliding part costs 1 byte for each of 4
    // × 1,024 + 512 = 4,608 positions, fewer than the 8,192 of the context.
    EXPECT_EQ(kv_cache_bytes(s, 8192), 81920u + (4 * 1024 + 512));
    // 4 × (2^30 - 1) + 512 is 4,294,967,804, above the 32-bit maximum. Wrapped, it would be 508
    // and the estimate far too low; saturated, it is cut to the 8,192 of the context.
    s.sliding_window = (1u << 30) - 1;  // the window length saturates rather than wrapping
    EXPECT_EQ(kv_cache_bytes(s, 8192), 81920u + 8192);
    s.sliding_window = 1u << 30;  // too wide to matter: the whole context
    EXPECT_EQ(kv_cache_bytes(s, 8192), 81920u + 8192);
}

}  // namespace
