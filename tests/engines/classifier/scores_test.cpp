/*
 * Covers the way from a model's raw output bytes to named results: decode_output_scores makes
 * floats, softmax_if_needed turns logits into probabilities, and top_k_classes picks and names the
 * best. Each step is tested alone on short lists worked out by hand, with the edge cases where
 * floats need care: NaN, infinity, signed zero and large logits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "engines/classifier/scores.hpp"

namespace {

using namespace qelt_core::engines::classifier;

std::vector<std::uint8_t> f32_bytes(std::initializer_list<float> values) {
    std::vector<std::uint8_t> out;
    for (const float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        // Low byte first by shifting, so 1.0f, which is 0x3f800000, gives 00 00 80 3f on a host of
        // either byte order.
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(bits >> (8 * i)));
    }
    return out;
}

TEST(ClassifierScores, DecodesEachElementKind) {
    auto f32 = decode_output_scores(f32_bytes({0.5f, -2.0f}), TensorSpec{{1, 2}, std::nullopt, ElementKind::F32});
    ASSERT_TRUE(f32);
    EXPECT_EQ(*f32, (std::vector<float>{0.5f, -2.0f}));
    auto partial = f32_bytes({1.0f});
    // A fifth byte makes no full float and is left out of the result.
    partial.push_back(9);
    EXPECT_EQ(decode_output_scores(partial, TensorSpec{{1}, std::nullopt, ElementKind::F32})->size(), 1u);

    // Each score is (byte - zero point) * scale: (0 - 128) * 0.5 = -64 and (255 - 128) * 0.5 =
    // 63.5.
    auto u8 = decode_output_scores(std::vector<std::uint8_t>{0, 128, 255}, TensorSpec{{3}, Quantization{0.5f, 128}, ElementKind::U8});
    EXPECT_EQ(*u8, (std::vector<float>{-64.0f, 0.0f, 63.5f}));
    // I8 bytes are signed: 0x80 is -128, so (-128 + 128) * 0.25 = 0, and 0x7f gives 255 * 0.25 =
    // 63.75.
    auto i8 = decode_output_scores(std::vector<std::uint8_t>{0x80, 0x00, 0x7f}, TensorSpec{{3}, Quantization{0.25f, -128}, ElementKind::I8});
    EXPECT_EQ(*i8, (std::vector<float>{0.0f, 32.0f, 63.75f}));

    auto unquantized = decode_output_scores(std::vector<std::uint8_t>{1}, TensorSpec{{1}, std::nullopt, ElementKind::I8});
    ASSERT_FALSE(unquantized);
    EXPECT_EQ(unquantized.error().text(), "quantized output without quantization params");
    // With no bytes to scale, the missing quantization is no error.
    EXPECT_TRUE(decode_output_scores(std::vector<std::uint8_t>{}, TensorSpec{{0}, std::nullopt, ElementKind::U8})->empty());
}

TEST(ClassifierScores, SoftmaxOnlyForScoresOutsideZeroToOne) {
    // 0 and 1 themselves count as probabilities, so the list comes back unchanged.
    const std::vector<float> probabilities{0.0f, 0.2f, 1.0f};
    EXPECT_EQ(softmax_if_needed(probabilities), probabilities);
    const auto logits = softmax_if_needed({2.0f, 1.0f, 0.1f});
    EXPECT_NEAR(logits[0], 0.659f, 0.001f);
    EXPECT_NEAR(logits[1], 0.242f, 0.001f);
    EXPECT_NEAR(logits[2], 0.099f, 0.001f);
    // A NaN is no probability: the list goes through the softmax, the NaN stays NaN.
    const auto with_nan = softmax_if_needed({0.5f, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_TRUE(std::isnan(with_nan[1]));
    // Large logits do not overflow: the largest is subtracted first.
    const auto large = softmax_if_needed({1000.0f, 1000.0f});
    // Both become e^0 = 1 after the subtraction, and 1 / 2 = 0.5; e^1000 would be infinite as a
    // float.
    EXPECT_FLOAT_EQ(large[0], 0.5f);
    EXPECT_TRUE(softmax_if_needed({}).empty());
}

TEST(ClassifierScores, TopKOrderAndLabels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::string> labels{"cat", "dog", "owl"};
    struct Case {
        std::vector<float> scores;
        std::size_t k;
        std::vector<std::string> labels;
    };
    // A k above the number of scores gives one result for each score, so the last row, with k 5,
    // expects a single label.
    const Case cases[] = {
        {{0.1f, 0.7f, 0.2f}, 3, {"dog", "owl", "cat"}},
        {{0.5f, 0.5f, 0.1f}, 1, {"cat"}},                    // a tie: the lower index
        {{0.5f, 0.1f, 0.5f}, 2, {"cat", "owl"}},             // stable among equals
        {{inf, nan, 1.0f}, 3, {"dog", "cat", "owl"}},         // NaN above +inf
        {{-0.0f, 0.0f, -1.0f}, 1, {"dog"}},                  // +0 above -0
        {{0.1f, 0.2f, 0.3f, 0.9f}, 1, {"class 3"}},          // past the labels
        {{0.3f}, 5, {"cat"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const auto& s : top_k_classes(c.scores, c.k, labels)) got.push_back(s.label);
        EXPECT_EQ(got, c.labels);
    }
    EXPECT_TRUE(top_k_classes(std::vector<float>{}, 1, labels).empty());
    // 1000 labels name the classes 0 to 999, so 1000 is the first to get a made-up name.
    EXPECT_EQ(class_label(1000, std::vector<std::string>(1000, "x")), "class 1000");
    EXPECT_EQ(class_label(0, {}), "class 0");
}

}  // namespace
