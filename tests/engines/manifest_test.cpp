/*
 * Checks how the text of a classifier manifest is read, both the values that come out and the
 * exact wording of each failure. Successful reads go through a helper that records a test failure
 * and carries on with a default manifest, so one bad text does not end the test. Failed reads are
 * a table of texts and messages, compared as whole strings including line and column. A change in
 * the parser's defaults, field order or error position therefore shows up here.
 */
#include <gtest/gtest.h>

#include "engines/classifier/manifest.hpp"
#include "support/read_helpers.hpp"

namespace {

using namespace qelt_core::engines::classifier;
using records_test::ErrorCase;
using records_test::kRead;
using records_test::text_error;

// The failure is recorded with EXPECT_TRUE because the fatal ASSERT macros need a function
// returning void. The error text is asked for in the failed branch alone, since a successful
// result holds no error.
ClassifierManifest read_manifest(std::string_view text) {
    auto manifest = parse_classifier_manifest(text);
    EXPECT_TRUE(manifest) << text << "\n" << (manifest ? "" : manifest.error().text());
    return manifest ? std::move(*manifest) : ClassifierManifest{};
}

TEST(ClassifierManifest, DefaultsOfMissingKeys) {
    // The texts run from the fewest keys to a full image section, then to null sections and
    // positional arrays. The expected manifest in the first check is in field order: input,
    // labels, top_k (5 when missing), image, audio.
    const ClassifierManifest image_only = read_manifest(R"({"input":"image"})");
    EXPECT_EQ(image_only, (ClassifierManifest{InputKind::Image, {}, 5, std::nullopt, std::nullopt}));

    // The input kind may also be written as a map from its name to null. The empty audio section
    // still counts as present, and both of its fields come from defaults.
    const ClassifierManifest audio = read_manifest(R"({"input":{"audio":null},"audio":{}})");
    EXPECT_EQ(audio.input, InputKind::Audio);
    ASSERT_TRUE(audio.audio);
    EXPECT_EQ(audio.audio->sample_rate, 16000u);
    EXPECT_EQ(audio.audio->hop_seconds, 0.48f);

    // The version key matches no field checked here and does not make the read fail. nchw is left
    // out on purpose, so the check below sees its default of true.
    const ClassifierManifest image = read_manifest(R"({"input":"image","version":3,"labels":["cat","dog"],"top_k":2,
        "image":{"width":224,"height":224,"mean":[0.485,0.456,0.406],"std":[0.229,0.224,0.225]}})");
    ASSERT_TRUE(image.image);
    EXPECT_TRUE(image.image->nchw);
    EXPECT_EQ(image.image->mean, (std::array<float, 3>{0.485f, 0.456f, 0.406f}));
    EXPECT_EQ(image.image->std_dev, (std::array<float, 3>{0.229f, 0.224f, 0.225f}));
    EXPECT_EQ(image.labels.size(), 2u);
    EXPECT_EQ(image.top_k, 2u);

    // Whole numbers are accepted where floats are stored, here for mean and std and in the next
    // check for hop_seconds.
    EXPECT_EQ(read_manifest(R"({"input":"image","image":{"width":1,"height":1,"mean":[0,0,0],"std":[1,1,1],
                                                       "nchw":false}})")
                  .image->mean,
              (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(read_manifest(R"({"input":"audio","audio":{"hop_seconds":1}})").audio->hop_seconds, 1.0f);
    EXPECT_FALSE(read_manifest(R"({"input":"image","image":null})").image);
    // An array is read by position, so these five elements must equal the manifest built from the
    // single input key. In the next check the inner array [8000] gives just the sample rate, which
    // works because hop_seconds has a default.
    EXPECT_EQ(read_manifest(R"(["image",[],5,null,null])"), image_only);
    EXPECT_EQ(read_manifest(R"(["audio",[],5,null,[8000]])").audio->sample_rate, 8000u);
}

TEST(ClassifierManifest, FailedReads) {
    // Columns count from 1 and name the byte where reading stopped: {"labels":[]} has 13
    // characters, and the missing input is noticed at the closing brace, column 13. A mean with
    // two numbers fails at its closing bracket, column 59, while one with four fails at the fourth
    // number, column 62. For positional manifests the reported length is the index of the first
    // absent element without a default, so arrays of one and of three elements both say length 3,
    // as labels and top_k can be filled in.
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"labels":[]})", "missing field `input` at line 1 column 13"},
        {R"({"input":"video"})", "unknown variant `video`, expected `image` or `audio` at line 1 column 16"},
        {R"({"input":{"audio":1}})", "invalid type: integer `1`, expected unit at line 1 column 19"},
        {R"({"input":null})", "expected value at line 1 column 10"},
        {R"({"input":"image","image":{"width":1,"height":1,"mean":[0,0],"std":[1,1,1]}})",
         "invalid length 2, expected an array of length 3 at line 1 column 59"},
        {R"({"input":"image","image":{"width":1,"height":1,"mean":[0,0,0,0],"std":[1,1,1]}})",
         "trailing characters at line 1 column 62"},
        {R"({"input":"image","image":{"width":1,"height":1,"mean":"x","std":[1,1,1]}})",
         "invalid type: string \"x\", expected an array of length 3 at line 1 column 57"},
        {R"({"input":"image","top_k":2.0})", "invalid type: floating point `2.0`, expected usize at line 1 column 28"},
        {R"({"input":"image","top_k":-1})", "invalid value: integer `-1`, expected usize at line 1 column 27"},
        {R"({"input":"image","top_k":null})", "invalid type: null, expected usize at line 1 column 29"},
        {R"({"input":"image","labels":null})", "invalid type: null, expected a sequence at line 1 column 30"},
        {R"({"input":"audio","audio":{"sample_rate":16000.0}})",
         "invalid type: floating point `16000.0`, expected u32 at line 1 column 47"},
        {R"({"input":"audio","audio":{"hop_seconds":null}})", "invalid type: null, expected f32 at line 1 column 44"},
        {R"({"input":"image","image":{"nchw":null}})", "invalid type: null, expected a boolean at line 1 column 37"},
        {R"({"input":"image","image":{"width":1}})", "missing field `height` at line 1 column 36"},
        {R"({"input":"image","image":[1,1,[0,0,0]]})",
         "invalid length 3, expected struct ImagePrep with 5 elements at line 1 column 38"},
        {R"({"input":"image","image":5})", "invalid type: integer `5`, expected struct ImagePrep at line 1 column 26"},
        {R"({"input":"audio","audio":"x"})", "invalid type: string \"x\", expected struct AudioPrep at line 1 column 28"},
        {R"({"input":"image","input":"image"})", "duplicate field `input` at line 1 column 24"},
        {R"(["image"])", "invalid length 3, expected struct ClassifierManifest with 5 elements at line 1 column 9"},
        {R"(["image",["cat"],3])",
         "invalid length 3, expected struct ClassifierManifest with 5 elements at line 1 column 19"},
        {R"(["image",[],5,null])",
         "invalid length 4, expected struct ClassifierManifest with 5 elements at line 1 column 19"},
        {R"("image")", "invalid type: string \"image\", expected struct ClassifierManifest at line 1 column 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<ClassifierManifest>(c.text), c.error) << c.text;
}

}  // namespace
