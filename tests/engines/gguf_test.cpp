/*
 * Checks gguf_read_header by writing small generated files to a temporary directory and comparing
 * the summary that comes back. The helpers write to the same model.gguf by default and results are
 * cached, so a test that reads twice clears the cache in between, unless the cache is what it
 * tests. A malformed file gives no summary and one log line; a readable file without the needed
 * facts, or an absent file, gives no summary and no line.
 */
#include "engines/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/gguf_builder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using qelt_core::engines::GgufSummary;
using qelt_core::engines::gguf_read_header;
using qelt_test::GgufBuilder;
namespace fs = std::filesystem;

class GgufTest : public ::testing::Test {
protected:
    // The cache is not tied to a fixture object, so each test has to start by emptying it.
    void SetUp() override { qelt_core::engines::detail::clear_gguf_cache(); }

    fs::path write(const GgufBuilder& b, const std::string& name = "model.gguf") {
        const fs::path p = dir.path() / name;
        b.write(p);
        return p;
    }
    fs::path write_bytes(const std::string& bytes, const std::string& name = "model.gguf") {
        const fs::path p = dir.path() / name;
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::optional<GgufSummary> read(const GgufBuilder& b) { return gguf_read_header(write(b)); }

    qelt_test::TempDir dir;
};

TEST_F(GgufTest, TypicalModelGivesItsCacheBytesPerToken) {
    auto s = read(GgufBuilder().model("llama", 32, 32, 8, 128, 8192));
    ASSERT_TRUE(s);
    // 32 layers, 8 key-value heads, 128 key plus 128 value elements and 2 bytes per element:
    // 131072 bytes for each token of context.
    EXPECT_EQ(s->kv_bytes_per_token, 32u * 8 * 256 * 2);
    EXPECT_EQ(s->swa_kv_bytes_per_token, 0u);
    EXPECT_EQ(s->block_count, 32u);
    EXPECT_EQ(s->context_length, 8192u);
    // All bits set means the model has no sliding window.
    EXPECT_EQ(s->sliding_window, 0xFFFFFFFFu);
}

TEST_F(GgufTest, FormatFaultsAreLoggedAndGiveNoSummary) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // Magic, version 3, no tensors and one key-value pair, so the reader goes on to parse a key
    // from whatever a case appends.
    const std::string head = "GGUF" + GgufBuilder::le32(3) + GgufBuilder::le64(0) + GgufBuilder::le64(1);
    const std::string key = GgufBuilder::gguf_string("k");
    // The limits are hit by one: 65537 is 2^16 + 1 and 16777217 is 2^24 + 1. Type codes end at 12,
    // so 13 is unknown. The size cases multiply count by element width: 2^62 elements of 8 bytes
    // need 2^65 bytes, beyond 64 bits, while 2^61 elements of 4 bytes make 2^63, which fits an
    // unsigned 64-bit number but not a signed file offset. Version 0 is reported with the text for
    // version 1.
    const Case cases[] = {
        {"magic", GgufBuilder(3, "GGML").bytes(), "not a GGUF file"},
        {"version 1", GgufBuilder(1).bytes(), "GGUF version 1 is not supported"},
        {"version 0", GgufBuilder(0).bytes(), "GGUF version 1 is not supported"},
        {"key too long", head + GgufBuilder::le64(65537), "key too long"},
        {"unknown type", head + key + GgufBuilder::le32(13), "unknown GGUF value type 13"},
        {"array of arrays", head + key + GgufBuilder::le32(9) + GgufBuilder::le32(9) + GgufBuilder::le64(1),
         "unsupported GGUF array type"},
        {"array of type 13", head + key + GgufBuilder::le32(9) + GgufBuilder::le32(13) + GgufBuilder::le64(1),
         "unsupported GGUF array type"},
        {"string array", head + key + GgufBuilder::le32(9) + GgufBuilder::le32(8) + GgufBuilder::le64(16777217),
         "string array too long"},
        {"array beyond 64 bits",
         head + key + GgufBuilder::le32(9) + GgufBuilder::le32(10) + GgufBuilder::le64(std::uint64_t{1} << 62),
         "array too long"},
        {"skip of 2^63", head + key + GgufBuilder::le32(9) + GgufBuilder::le32(6) + GgufBuilder::le64(std::uint64_t{1} << 61),
         "skip too long"},
        {"long string skip", head + key + GgufBuilder::le32(8) + GgufBuilder::le64(std::uint64_t{1} << 63), "skip too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same path, and two files of equal size written in quick
        // succession could look unchanged to the cache.
        qelt_core::engines::detail::clear_gguf_cache();
        // A new capture for each case, so the count of one below belongs to this case alone.
        qelt_test::LogCapture logs;
        EXPECT_FALSE(gguf_read_header(write_bytes(c.bytes)));
        auto events = logs.with_message("GGUF header not read", "qelt_core::engines::gguf");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].field("error"), c.error);
    }
}

TEST_F(GgufTest, ShortFileIsAnIoFault) {
    qelt_test::LogCapture logs;
    const std::string bytes = GgufBuilder().model("llama", 2, 2, 2, 2, 2).bytes();
    // Three bytes short, the last value is incomplete and the reader runs into the end of the
    // file.
    EXPECT_FALSE(gguf_read_header(write_bytes(bytes.substr(0, bytes.size() - 3))));
    EXPECT_EQ(logs.with_message("GGUF header not read").size(), 1u);
}

TEST_F(GgufTest, VersionsTwoAndThreeReadAlike) {
    auto v2 = read(GgufBuilder(2).model("llama", 4, 4, 4, 64, 1024));
    // Without this, the second read could be answered with the version 2 result and the comparison
    // would prove nothing.
    qelt_core::engines::detail::clear_gguf_cache();
    auto v3 = read(GgufBuilder(3).model("llama", 4, 4, 4, 64, 1024));
    // Two empty results would also compare equal, so one of them has to be known to hold a
    // summary.
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2, v3);
}

TEST_F(GgufTest, MissingFactsGiveNoSummaryWithoutALogLine) {
    struct Case {
        const char* name;
        GgufBuilder builder;
    };
    std::vector<Case> cases;
    cases.push_back({"no key-values", GgufBuilder()});
    cases.push_back({"long architecture", GgufBuilder()
                                              .text("general.architecture", std::string(300, 'a'))
                                              .u32(std::string(300, 'a') + ".block_count", 1)});
    // One above the highest accepted block count; the last line of this test shows that 4096 is
    // still read.
    cases.push_back({"4097 blocks", GgufBuilder().model("llama", 4097, 4, 4, 4, 4)});
    cases.push_back({"no head count", GgufBuilder().text("general.architecture", "x").u32("x.block_count", 1)
                                           .u32("x.attention.key_length", 1)});
    // The embedding length could replace the key length, but it is absent here as well.
    cases.push_back({"no key length", GgufBuilder().text("general.architecture", "x").u32("x.block_count", 1)
                                           .u32("x.attention.head_count", 1)});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        qelt_core::engines::detail::clear_gguf_cache();
        qelt_test::LogCapture logs;
        EXPECT_FALSE(read(c.builder));
        // The file is well formed, so the missing summary must not be reported as a read failure.
        EXPECT_TRUE(logs.with_message("GGUF header not read").empty());
    }
    EXPECT_TRUE(read(GgufBuilder().model("llama", 4096, 4, 4, 4, 4)));
}

TEST_F(GgufTest, ContextLengthWidths) {
    // The fewest facts that still give a summary. The context length is not among them, so a
    // rejected value leaves the field empty and the summary in place.
    auto base = [] {
        GgufBuilder b;
        b.text("general.architecture", "x").u32("x.block_count", 1).u32("x.attention.head_count", 1)
            .u32("x.attention.key_length", 1);
        return b;
    };
    auto minus_one = read(base().i32("x.context_length", -1));
    ASSERT_TRUE(minus_one);
    // The 32 bits of -1 are taken as unsigned: 0xFFFFFFFF.
    EXPECT_EQ(minus_one->context_length, 4294967295u);
    qelt_core::engines::detail::clear_gguf_cache();
    // 2^32 is the first value that does not fit in 32 bits; it is dropped, not cut down to 0.
    auto too_wide = read(base().u64("x.context_length", std::uint64_t{1} << 32));
    ASSERT_TRUE(too_wide);
    EXPECT_FALSE(too_wide->context_length);
    // Zero says nothing of the model (it would become "--ctx-size 0"): taken as absent.
    qelt_core::engines::detail::clear_gguf_cache();
    auto zero = read(base().u32("x.context_length", 0));
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->context_length);
}

TEST_F(GgufTest, KeyLengthFallsBackToEmbeddingOverHeads) {
    // There is no key length here, so it has to come from the embedding length of 4096 divided by
    // the heads.
    auto with_heads = [](std::uint32_t heads) {
        return GgufBuilder().text("general.architecture", "x").u32("x.block_count", 1)
            .u32("x.attention.head_count", heads).u32("x.embedding_length", 4096).u32("x.attention.head_count_kv", 1);
    };
    auto s = read(with_heads(32));
    ASSERT_TRUE(s);
    // 4096 / 32 = 128 for the key and the same for the value, with one layer and one key-value
    // head: 512 bytes.
    EXPECT_EQ(s->kv_bytes_per_token, 1u * (128 + 128) * 2);
    qelt_core::engines::detail::clear_gguf_cache();
    // Zero heads count as one, which avoids a division by zero and gives a length of 4096 / 1.
    auto zero = read(with_heads(0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->kv_bytes_per_token, 1u * (4096 + 4096) * 2);
}

TEST_F(GgufTest, LayerWalkRules) {
    // Per-layer head counts shorter than the layers: layers past the list hold nothing.
    auto short_list = read(GgufBuilder().text("general.architecture", "x").u32("x.block_count", 10)
                               .u32("x.attention.head_count", 8).u32("x.attention.key_length", 1)
                               .ints("x.attention.head_count_kv", GgufBuilder::U32, {1, 1, 1, 1, 1, 1, 1, 1}));
    ASSERT_TRUE(short_list);
    // Ten layers but eight listed counts: 8 layers * (1 + 1) elements * 2 bytes = 32.
    EXPECT_EQ(short_list->kv_bytes_per_token, 8u * 2 * 2);

    // Only every fourth layer holds a cache.
    qelt_core::engines::detail::clear_gguf_cache();
    auto interval = read(GgufBuilder().model("x", 8, 1, 1, 1, 1).u32("x.full_attention_interval", 4));
    ASSERT_TRUE(interval);
    // 8 layers / 4 leaves 2 with a cache, at 4 bytes each.
    EXPECT_EQ(interval->kv_bytes_per_token, 2u * 2 * 2);

    // A pattern without a window: every layer counts as full attention.
    qelt_core::engines::detail::clear_gguf_cache();
    auto no_window = read(GgufBuilder().model("x", 2, 1, 1, 1, 1).bools("x.attention.sliding_window_pattern", {true, true}));
    ASSERT_TRUE(no_window);
    EXPECT_EQ(no_window->swa_kv_bytes_per_token, 0u);
    EXPECT_EQ(no_window->sliding_window, 0xFFFFFFFFu);

    // With a window, the pattern splits the layers, and the swa lengths apply to them.
    qelt_core::engines::detail::clear_gguf_cache();
    // The pattern has two entries for three layers. Layer 0 is sliding, layer 1 is full, and layer
    // 2, past the end, counts as full: the pattern does not repeat.
    auto split = read(GgufBuilder().model("x", 3, 1, 1, 1, 1).u32("x.attention.sliding_window", 1024)
                          .u32("x.attention.key_length_swa", 3).bools("x.attention.sliding_window_pattern", {true, false}));
    ASSERT_TRUE(split);
    // The sliding layer uses key length 3 but keeps the ordinary value length 1, as no swa value
    // length is given.
    EXPECT_EQ(split->swa_kv_bytes_per_token, 1u * (3 + 1) * 2);
    EXPECT_EQ(split->kv_bytes_per_token, 2u * 2 * 2);
    EXPECT_EQ(split->sliding_window, 1024u);

    // Shared layers hold no cache of their own.
    qelt_core::engines::detail::clear_gguf_cache();
    // Nine shared layers out of four: the number of layers with a cache stops at zero and does not
    // wrap around.
    auto shared = read(GgufBuilder().model("x", 4, 1, 1, 1, 1).u32("x.attention.shared_kv_layers", 9));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->kv_bytes_per_token, 0u);
}

TEST_F(GgufTest, BulkyValuesAreSkippedAndRepeatedKeysReplaced) {
    std::vector<std::string> vocab(5000, "tok");
    std::vector<std::uint64_t> long_ints(2000, 7);
    // The bulky entries come before the model's facts, so those are found only if each skip ends
    // exactly at the next key. The two repeated keys at the end show that the later value wins:
    // 100 becomes 200 and 2 becomes 3.
    auto s = read(GgufBuilder()
                      .strings("tokenizer.ggml.tokens", vocab)
                      .ints("tokenizer.ggml.token_type", GgufBuilder::I32, long_ints)
                      .ints("tokenizer.ggml.scores", GgufBuilder::F32, {1, 2, 3})
                      .text("general.description", std::string(1000, 'd'))
                      .f32("x.rope.freq_base", 1.5f)
                      .model("x", 2, 1, 1, 1, 100)
                      .u32("x.context_length", 200)
                      .u32("x.block_count", 3));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->context_length, 200u);
    EXPECT_EQ(s->block_count, 3u);
}

// If the stale count of 2 stayed in place, this file would give a summary.
TEST_F(GgufTest, SkippedValueDropsAnEarlierValueOfItsKey) {
    // The block count is first stored, then overwritten by a float: no block count, no summary.
    EXPECT_FALSE(read(GgufBuilder().model("x", 2, 1, 1, 1, 100).f32("x.block_count", 2.0f)));
}

TEST_F(GgufTest, CacheServesUnchangedFilesAndRereadsTouchedOnes) {
    const fs::path p = write(GgufBuilder().model("x", 2, 1, 1, 1, 100));
    ASSERT_EQ(gguf_read_header(p)->context_length, 100u);
    // Same size and time, other bytes: still the cached result.
    const std::string other = GgufBuilder().model("x", 2, 1, 1, 1, 300).bytes();
    // Times are taken with stat and put back with utimensat to keep their nanoseconds; a rounded
    // time would look like a change.
    struct stat before {};
    ::stat(p.c_str(), &before);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << other;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    // The file now says 300, so 100 can only come from the cache.
    EXPECT_EQ(gguf_read_header(p)->context_length, 100u);
    // A new modification time makes the next call read the file again.
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
    // Five seconds is well above the resolution of file times, so the change cannot be missed.
    EXPECT_EQ(gguf_read_header(p)->context_length, 300u);
}

TEST_F(GgufTest, MissingFileIsNotCachedNorLogged) {
    qelt_test::LogCapture logs;
    // If this miss were remembered, the read after the file is written would fail too.
    EXPECT_FALSE(gguf_read_header(dir.path() / "absent.gguf"));
    EXPECT_TRUE(logs.with_message("GGUF header not read").empty());
    write(GgufBuilder().model("x", 2, 1, 1, 1, 100), "absent.gguf");
    EXPECT_TRUE(gguf_read_header(dir.path() / "absent.gguf"));
}

}  // namespace
