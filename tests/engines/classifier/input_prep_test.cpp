/*
 * Follows a frame through the two input steps: prepare_image resizes it and scales each channel to
 * floats, and encode_input turns those floats into the bytes that a TensorSpec asks for. The early
 * tests check each step alone, with expected values worked out from the input. The last one chains
 * derive_prep_from_input, prepare_image and encode_input and expects the camera bytes back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engines/classifier/input_prep.hpp"
#include "engines/classifier/input_settings.hpp"

namespace {

using namespace qelt_core::engines::classifier;

RgbFrame solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbFrame frame{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
    for (std::size_t i = 0; i < frame.pixels.size(); i += 3) {
        frame.pixels[i] = r;
        frame.pixels[i + 1] = g;
        frame.pixels[i + 2] = b;
    }
    return frame;
}

// Mean and std 0.5 map 0..1 to -1..1: byte 0 gives (0 - 0.5) / 0.5 = -1 and byte 255 gives 1.
ImagePrep prep_224(bool nchw) {
    return ImagePrep{224, 224, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, nchw};
}

TEST(ClassifierInputPrep, CameraFrameToInterleavedAndPlanarValues) {
    RgbFrame frame = solid_frame(640, 480, 255, 0, 128);
    // A gradient in the first row proves the resize samples the frame, not a constant.
    for (std::uint32_t x = 0; x < 640; ++x) frame.pixels[x * 3 + 1] = std::uint8_t(x * 255 / 639);

    auto interleaved = prepare_image(frame, prep_224(false));
    ASSERT_TRUE(interleaved) << interleaved.error().text();
    ASSERT_EQ(interleaved->size(), 150528u);
    EXPECT_TRUE(std::all_of(interleaved->begin(), interleaved->end(), [](float v) { return v >= -1.0f && v <= 1.0f; }));
    // The gradient sits in source row 0 alone, so the last output row still shows the plain green
    // of 0.
    const std::size_t last_row = std::size_t(223) * 224 * 3;
    EXPECT_FLOAT_EQ((*interleaved)[last_row + 0], 1.0f);   // R 255
    EXPECT_FLOAT_EQ((*interleaved)[last_row + 1], -1.0f);  // G 0
    EXPECT_NEAR((*interleaved)[last_row + 2], 128.0f / 255 * 2 - 1, 1e-6);

    auto planar = prepare_image(frame, prep_224(true));
    ASSERT_TRUE(planar);
    ASSERT_EQ(planar->size(), 150528u);
    // 224 * 224 = 50176 values make one plane: R fills the first, G starts at 50176 and B at
    // 100352.
    EXPECT_TRUE(std::all_of(planar->begin(), planar->begin() + 50176, [](float v) { return v == 1.0f; }));
    EXPECT_FLOAT_EQ((*planar)[50176 + 223 * 224], -1.0f);  // a G value of the last row
    EXPECT_GT((*planar)[50176 + 223], (*planar)[50176]);   // the gradient rises along the first row
}

TEST(ClassifierInputPrep, PerChannelMeanAndStd) {
    // The frame already has the target size, so the resize leaves the values alone. Green, for
    // one, is 102 / 255 = 0.4, and (0.4 - 0.456) / 0.224 = -0.25.
    const RgbFrame frame = solid_frame(2, 2, 51, 102, 204);
    const ImagePrep prep{2, 2, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}, false};
    auto values = prepare_image(frame, prep);
    ASSERT_TRUE(values);
    EXPECT_FLOAT_EQ((*values)[0], (51.0f / 255.0f - 0.485f) / 0.229f);
    EXPECT_FLOAT_EQ((*values)[1], (102.0f / 255.0f - 0.456f) / 0.224f);
    EXPECT_FLOAT_EQ((*values)[2], (204.0f / 255.0f - 0.406f) / 0.225f);
}

TEST(ClassifierInputPrep, FrameSmallerThanItsSizeIsRefused) {
    RgbFrame frame = solid_frame(4, 4, 1, 2, 3);
    frame.pixels.resize(47);
    auto values = prepare_image(frame, prep_224(false));
    ASSERT_FALSE(values);
    EXPECT_TRUE(values.error().text().starts_with("resize image: ")) << values.error().text();
}

TEST(ClassifierInputPrep, EncodeChecksTheElementCount) {
    const std::vector<float> values(150528, 0.25f);
    auto fits = encode_input(values, TensorSpec{{1, 224, 224, 3}, std::nullopt, ElementKind::F32});
    ASSERT_TRUE(fits);
    ASSERT_EQ(fits->size(), 150528u * 4);
    const std::uint8_t quarter_le[4] = {0x00, 0x00, 0x80, 0x3e};
    EXPECT_EQ(std::memcmp(fits->data(), quarter_le, 4), 0);

    auto wrong = encode_input(values, TensorSpec{{1, 192, 192, 3}, std::nullopt, ElementKind::F32});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "prepared 150528 values for an input of 110592");

    // One value for one element passes the count check, so the missing quantization is what gets
    // refused.
    auto unquantized = encode_input(std::vector<float>{0.0f}, TensorSpec{{1}, std::nullopt, ElementKind::U8});
    ASSERT_FALSE(unquantized);
    EXPECT_EQ(unquantized.error().text(), "quantized input without quantization params");
}

TEST(ClassifierInputPrep, QuantizedEncodingRoundsAndClamps) {
    struct Case {
        ElementKind kind;
        Quantization q;
        float value;
        std::uint8_t byte;
    };
    // The byte is value / scale, rounded, plus the zero point, held to the range of the element
    // kind. In the last row -1.0 / 0.1 = -10, and -10 - 5 = -15, which is 0xf1 in two's
    // complement.
    const Case cases[] = {
        {ElementKind::U8, {0.5f, 10}, 1.25f, 13},     // 2.5 rounds away from zero to 3
        {ElementKind::U8, {0.5f, 10}, -1.25f, 7},     // -2.5 to -3
        {ElementKind::U8, {1.0f, 0}, 300.0f, 255},
        {ElementKind::U8, {1.0f, 0}, -3.0f, 0},
        {ElementKind::I8, {1.0f, 0}, -200.0f, 0x80},  // -128
        {ElementKind::I8, {1.0f, 0}, 200.0f, 0x7f},
        {ElementKind::I8, {0.1f, -5}, -1.0f, 0xf1},   // -15
    };
    for (const Case& c : cases) {
        auto bytes = encode_input(std::vector<float>{c.value}, TensorSpec{{1}, c.q, c.kind});
        ASSERT_TRUE(bytes);
        EXPECT_EQ((*bytes)[0], c.byte) << c.value;
    }
}

// Without a manifest, a quantized image input is scaled so that the camera byte arrives as
// it was (U8) or less 128 (I8).
TEST(ClassifierInputPrep, DerivedScalingGivesTheCameraByteBack) {
    struct Case {
        ElementKind kind;
        std::int32_t zero_point;
        // Difference between the encoded element and the camera byte: byte 200 arrives as 200 in
        // U8 and as 72 in I8.
        int offset;
    };
    for (const Case c : {Case{ElementKind::U8, 0, 0}, Case{ElementKind::I8, -128, -128}}) {
        const TensorSpec input{{1, 16, 16, 3}, Quantization{1.0f / 255.0f, c.zero_point}, c.kind};
        auto settings = derive_prep_from_input(input);
        ASSERT_TRUE(settings);
        ASSERT_TRUE(settings->image);
        RgbFrame frame{16, 16, std::vector<std::uint8_t>(16 * 16 * 3)};
        // The 768 bytes run through 0..255 three times, so each byte value is checked. The frame
        // matches the 16 × 16 input, so the resize mixes no neighbours.
        for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = std::uint8_t(i % 256);
        auto values = prepare_image(frame, *settings->image);
        ASSERT_TRUE(values);
        auto bytes = encode_input(*values, input);
        ASSERT_TRUE(bytes);
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            // An I8 element must be read as signed, or 0x80 would count as 128 instead of -128.
            const int got = c.kind == ElementKind::U8 ? int((*bytes)[i]) : int(std::int8_t((*bytes)[i]));
            ASSERT_EQ(got, int(frame.pixels[i]) + c.offset) << "element " << i;
        }
    }
}

}  // namespace
