/*
 * Checks how a classifier's input settings are found: from the model's file name, from the shape
 * and element kind of its input tensor, or from a manifest held against that tensor. The two
 * tensor tests are tables whose rows hold either an accepted case or the exact error text, and an
 * empty field tells the loop which of the two to check.
 */
#include <gtest/gtest.h>

#include "engines/classifier/input_settings.hpp"

namespace {

using namespace qelt_core::engines::classifier;

TEST(ClassifierInputSettings, FileNames) {
    struct Case {
        const char* path;
        bool tflite;
        const char* id;
    };
    // TFLite in mixed case counts as the extension too, while the id keeps its case and loses just
    // the last extension, so a.b.tflite gives a.b. A name that is nothing but .tflite has no
    // extension, and a path without a file name falls back to the id passed in.
    const Case cases[] = {
        {"/r/models/birds.tflite", true, "birds"},
        {"/r/models/Birds.TFLite", true, "Birds"},
        {"/r/models/birds.onnx", false, "birds"},
        {"/r/models/.tflite", false, ".tflite"},
        {"/r/models/model", false, "model"},
        {"/r/models/a.b.tflite", true, "a.b"},
        {"/r/models/", false, "pipe-1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_tflite_file(c.path), c.tflite) << c.path;
        EXPECT_EQ(classifier_model_id(c.path, "pipe-1"), c.id) << c.path;
    }
    // The suffix is added to the whole file name, so .tflite stays in it.
    EXPECT_EQ(manifest_path_for("/r/models/birds.tflite"), "/r/models/birds.tflite.manifest.json");
}

TEST(ClassifierInputSettings, DerivedFromTheInputTensor) {
    struct Case {
        TensorSpec input;
        std::optional<ClassifierManifest> settings;
        const char* error;
    };
    const auto image = [](std::uint32_t w, std::uint32_t h, bool nchw, float mean, float std_dev) {
        return ClassifierManifest{InputKind::Image, {}, 5,
                                  ImagePrep{w, h, {mean, mean, mean}, {std_dev, std_dev, std_dev}, nchw}, std::nullopt};
    };
    // Shared by the rows with 96 and 15600 values: the length of the input does not change the
    // audio settings.
    const ClassifierManifest audio{InputKind::Audio, {}, 5, std::nullopt, AudioPrep{16000, 0.48f}};
    // Height 224 and width 192 differ so that swapped axes show: [1, 224, 192, 3] must give width
    // 192. The std expected for a quantized input is 1 / (255 * scale), written as an expression
    // since a rounded literal could differ from it. The zero point plays no part: 0 with U8 and
    // -128 with I8 give the same settings.
    const Case cases[] = {
        {{{1, 224, 192, 3}, std::nullopt, ElementKind::F32}, image(192, 224, false, 0.5f, 0.5f), nullptr},
        {{{1, 3, 224, 192}, std::nullopt, ElementKind::F32}, image(192, 224, true, 0.5f, 0.5f), nullptr},
        {{{1, 224, 224, 3}, std::nullopt, ElementKind::U8}, image(224, 224, false, 0.5f, 0.5f), nullptr},
        {{{1, 224, 224, 3}, Quantization{1.0f / 255, 0}, ElementKind::U8},
         image(224, 224, false, 0.0f, 1.0f / (255.0f * (1.0f / 255))), nullptr},
        {{{1, 224, 224, 3}, Quantization{1.0f / 255, -128}, ElementKind::I8},
         image(224, 224, false, 0.0f, 1.0f / (255.0f * (1.0f / 255))), nullptr},
        {{{1, 96}, std::nullopt, ElementKind::F32}, audio, nullptr},
        {{{15600}, std::nullopt, ElementKind::F32}, audio, nullptr},
        {{{1, 1}, std::nullopt, ElementKind::F32}, std::nullopt, "can't tell how to feed input [1, 1] (F32); add a manifest"},
        {{{1, 15600}, std::nullopt, ElementKind::I8}, std::nullopt,
         "can't tell how to feed input [1, 15600] (I8); add a manifest"},
        {{{2, 224, 224, 3}, std::nullopt, ElementKind::F32}, std::nullopt,
         "can't tell how to feed input [2, 224, 224, 3] (F32); add a manifest"},
        {{{}, std::nullopt, ElementKind::U8}, std::nullopt, "can't tell how to feed input [] (U8); add a manifest"},
    };
    for (const Case& c : cases) {
        auto got = derive_prep_from_input(c.input);
        if (c.settings) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, *c.settings) << dims_text(c.input.dims);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST(ClassifierInputSettings, ManifestAgainstTheInput) {
    const ImagePrep nhwc{224, 224, {0, 0, 0}, {1, 1, 1}, false};
    // Width comes before height here, so 224 and 160 match the tensor dims [1, 3, 160, 224].
    const ImagePrep nchw{224, 160, {0, 0, 0}, {1, 1, 1}, true};
    struct Case {
        ClassifierManifest manifest;
        TensorSpec input;
        const char* error;
    };
    const char* lacks = "classifier manifest lacks the image/audio section for its input kind";
    // The first two rows share one NHWC manifest, and the NCHW tensor of the same size is refused,
    // so the layout is part of the match. An audio tensor of 15600 values is still refused when it
    // is I8, and so is an F32 one with a single value.
    const Case cases[] = {
        {{InputKind::Image, {}, 5, nhwc, std::nullopt}, {{1, 224, 224, 3}, std::nullopt, ElementKind::U8}, nullptr},
        {{InputKind::Image, {}, 5, nhwc, std::nullopt}, {{1, 3, 224, 224}, std::nullopt, ElementKind::F32},
         "manifest does not match the model's input [1, 3, 224, 224]"},
        {{InputKind::Image, {}, 5, nchw, std::nullopt}, {{1, 3, 160, 224}, std::nullopt, ElementKind::F32}, nullptr},
        {{InputKind::Image, {}, 5, std::nullopt, AudioPrep{}}, {{1, 224, 224, 3}, std::nullopt, ElementKind::F32}, lacks},
        {{InputKind::Audio, {}, 5, std::nullopt, AudioPrep{}}, {{1, 15600}, std::nullopt, ElementKind::F32}, nullptr},
        {{InputKind::Audio, {}, 5, std::nullopt, AudioPrep{}}, {{15600}, std::nullopt, ElementKind::I8},
         "manifest does not match the model's input [15600]"},
        {{InputKind::Audio, {}, 5, std::nullopt, AudioPrep{}}, {{1, 1}, std::nullopt, ElementKind::F32},
         "manifest does not match the model's input [1, 1]"},
        {{InputKind::Audio, {}, 5, nhwc, std::nullopt}, {{1, 15600}, std::nullopt, ElementKind::F32}, lacks},
    };
    for (const Case& c : cases) {
        auto checked = check_manifest_against_input(c.manifest, c.input);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error().text();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().text(), c.error);
        }
    }
}

}  // namespace
