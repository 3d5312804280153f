/*
 * Pins down the stored form of the desired state: which JSON is accepted, the exact text written,
 * and the wording and position of each tested error. Reading from text and reading from an already
 * parsed value are tested apart, because only text errors carry a line and column, and the two
 * differ in which tags they accept. Records may come as objects or as arrays in field order, and
 * saving turns them into one object form. The last test covers the alias derived from a pipeline.
 */
#include <gtest/gtest.h>

#include "desired/records.hpp"
#include "support/read_helpers.hpp"

namespace {

using namespace qelt_core::desired;
using namespace qelt_core::routing;
using records_test::ErrorCase;
using records_test::kRead;
using records_test::parsed;
using records_test::text_error;
using records_test::value_error;

constexpr std::string_view kStoredMismatch = "data did not match any variant of untagged enum Stored";

// A failed read is recorded with its text and error, and the caller gets a default state, so a
// test goes on to its own comparisons instead of touching a missing value.
DesiredState read_state(std::string_view text) {
    auto state = parse_desired_state(text);
    EXPECT_TRUE(state) << text << "\n" << (state ? "" : state.error().text());
    return state ? std::move(*state) : DesiredState{};
}

TEST(DesiredStateDocument, EmptyObjectAndArrayGiveTheDefaultState) {
    // Unknown keys are skipped along with their nested values, so a file with extra fields still
    // loads.
    for (std::string_view text : {"{}", "[]", " { \"unknown\": [1, {\"a\": null}] } "}) {
        const DesiredState state = read_state(text);
        EXPECT_EQ(state, DesiredState{}) << text;
        EXPECT_TRUE(std::holds_alternative<LocalRoute>(state.routing));
    }
    // Combines two accepted forms: the entry is wrapped in a pipeline member, and the pipeline
    // itself is an array with its tag first and its fields after it.
    auto from_value = desired_state_from_value(parsed(R"({"pipelines":[{"pipeline":["image_classifier","p","m"]}]})"));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(from_value->pipelines.at(0).pipeline, Pipeline(ImageClassifier{"p", "m"}));
    EXPECT_EQ(desired_state_from_value(parsed("null")).error().text(), "invalid type: null, expected struct DesiredState");
    // Unset values are written as null instead of being left out, and the layout uses two-space
    // indentation. The comparison is of whole text, so a new field or a changed field order shows
    // up here.
    EXPECT_EQ(write_desired_state(DesiredState{}), R"({
  "pipelines": [],
  "routing": {
    "kind": "local"
  },
  "routing_policy": null,
  "telemetry_interval_secs": null,
  "peer_serving_enabled": false
})");
}

// Uses all four pipeline kinds in one state. The entries keep their flags at false because those
// are not stored, and the comparison after reading would otherwise fail.
TEST(DesiredStateDocument, EveryVariantRoundTripsThroughTheStoredForm) {
    DesiredState state;
    state.pipelines.push_back({LanguageModel{"p-llm", "qwen.gguf", {4096, std::nullopt},
                                             Serving{"qwen", {"https://app.example"}}}});
    AudioTranscriber transcriber{"p-stt", "whisper.bin", {}, SttServing{"whisper", {}, 8004}};
    transcriber.engine.language = "en";
    transcriber.engine.n_threads = 4;
    state.pipelines.push_back({transcriber});
    state.pipelines.push_back({ImageClassifier{"p-img", "mobilenet.tflite"}});
    state.pipelines.push_back({AudioClassifier{"p-aud", "yamnet.tflite"}});
    state.routing = CloudRoute{"openai", "gpt-4o-mini"};
    // Zero is a real setting and must not be confused with unset: it is written as 0, while an
    // empty value is written as null.
    state.telemetry_interval_secs = 0;
    state.peer_serving_enabled = true;

    const std::string written = write_desired_state(state);
    EXPECT_EQ(read_state(written), state);
    // The fragment includes its indentation, so it fixes the depth inside the list as well as the
    // field order. The beam size was left unset above and appears as null.
    EXPECT_NE(written.find(R"(    {
      "kind": "audio_transcriber",
      "pipeline_id": "p-stt",
      "model_name": "whisper.bin",
      "engine": {
        "language": "en",
        "n_threads": 4,
        "beam_size": null
      },
      "serving": {
        "alias": "whisper",
        "origins": [],
        "port": 8004
      }
    },)"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find(R"("telemetry_interval_secs": 0,)"), std::string::npos);
    EXPECT_NE(written.find(R"(  "routing": {
    "kind": "cloud",
    "provider": "openai",
    "model": "gpt-4o-mini"
  },)"),
              std::string::npos);

    // A state holds one route at a time and the one above is a cloud route, so the peer form is
    // checked by itself.
    PeerRoute peer{"10.0.0.7:8100"};
    EXPECT_EQ(write_route(peer), "{\n  \"kind\": \"peer\",\n  \"addr\": \"10.0.0.7:8100\"\n}");
}

TEST(DesiredStateDocument, LanguageModelWithoutSettingsIsWrittenWithNulls) {
    EXPECT_EQ(write_pipeline(LanguageModel{"p1", "m.gguf", {}, std::nullopt}), R"({
  "kind": "language_model",
  "pipeline_id": "p1",
  "model_name": "m.gguf",
  "engine": {
    "n_ctx": null,
    "n_gpu_layers": null
  },
  "serving": null
})");
}

// An entry may be the pipeline itself or an object wrapping it. The second entry qualifies as
// both, and its own kind wins over the nested pipeline, giving p2 and not x. The installed flag in
// the first entry is ignored on reading.
TEST(DesiredStateDocument, WrappedEntriesReadAndAreNormalisedOnSave) {
    const DesiredState state = read_state(R"({"pipelines": [
        {"pipeline": {"kind": "image_classifier", "pipeline_id": "p1", "model_name": "m.tflite"}, "installed": true},
        {"kind": "audio_classifier", "pipeline_id": "p2", "model_name": "a.tflite",
         "pipeline": {"kind": "image_classifier", "pipeline_id": "x", "model_name": "y"}}
    ]})");
    ASSERT_EQ(state.pipelines.size(), 2u);
    EXPECT_EQ(state.pipelines[0], (PipelineEntry{ImageClassifier{"p1", "m.tflite"}}));
    EXPECT_FALSE(state.pipelines[0].installed);
    EXPECT_FALSE(state.pipelines[0].active);
    EXPECT_EQ(state.pipelines[1].pipeline, Pipeline(AudioClassifier{"p2", "a.tflite"}));

    const std::string written = write_desired_state(state);
    // Saving drops the wrapper, so a file in the wrapped form changes shape at its first save
    // while keeping its meaning.
    EXPECT_EQ(written.find("\"pipeline\""), std::string::npos) << written;
    EXPECT_EQ(written.find("installed"), std::string::npos) << written;
    EXPECT_EQ(read_state(written), state);
}

// Both flags are set before saving and must be false after reading: they describe the running
// machine, not what is wanted, and have to be worked out again after a load.
TEST(DesiredStateDocument, FlagsAreNeverWritten) {
    DesiredState state;
    state.pipelines.push_back({ImageClassifier{"p", "m"}, true, true});
    const DesiredState back = read_state(write_desired_state(state));
    ASSERT_EQ(back.pipelines.size(), 1u);
    EXPECT_FALSE(back.pipelines[0].installed);
    EXPECT_FALSE(back.pipelines[0].active);
}

// Indexes count from zero in the order language_model, audio_transcriber, image_classifier,
// audio_classifier, so 2 is an image classifier and 0 a language model. Reordering the kinds would
// therefore change the meaning of files that use numbers.
TEST(DesiredStateDocument, StoredEntriesMayNameTheirVariantByIndex) {
    const DesiredState state = read_state(R"({"pipelines":[{"kind":2,"pipeline_id":"p","model_name":"m"},
                                                          [0,"q","n.gguf"]]})");
    ASSERT_EQ(state.pipelines.size(), 2u);
    EXPECT_EQ(state.pipelines[0].pipeline, Pipeline(ImageClassifier{"p", "m"}));
    EXPECT_EQ(state.pipelines[1].pipeline, Pipeline(LanguageModel{"q", "n.gguf", {}, std::nullopt}));
    // A command's pipeline is a parsed value: its tag must be a string.
    auto from_command = read_pipeline_from_value(parsed(R"({"kind":2,"pipeline_id":"p","model_name":"m"})"));
    ASSERT_FALSE(from_command);
    EXPECT_EQ(from_command.error().text(), "invalid type: integer `2`, expected variant identifier");
}

// Pipeline ids are not checked for uniqueness while reading. Both entries stay, in file order, so
// code that looks up an id must expect more than one match.
TEST(DesiredStateDocument, TwoEntriesWithOnePipelineIdAreBothKept) {
    const DesiredState state = read_state(R"({"pipelines":[
        {"kind":"image_classifier","pipeline_id":"p","model_name":"a"},
        {"kind":"image_classifier","pipeline_id":"p","model_name":"b"}]})");
    ASSERT_EQ(state.pipelines.size(), 2u);
    EXPECT_EQ(state.pipelines[1].pipeline.model_name(), "b");
}

TEST(DesiredStateDocument, FailedReadsOfTheFile) {
    // The column is where the reader stood when it gave up. A wrong plain value is reported at its
    // last character, so null in the routing case ends at column 15, and a repeated key at the end
    // of its second appearance. A bad pipeline entry loses its inner cause, because no accepted
    // form matched, and gets the column of the bracket closing the list. Kind 4 fails this way
    // since the last index is 3. The array case has a sixth element where the state has five
    // fields.
    const ErrorCase cases[] = {
        {"null", "invalid type: null, expected struct DesiredState at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct DesiredState at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct DesiredState at line 1 column 3"},
        {R"({"routing":null})", "invalid type: null, expected internally tagged enum Route at line 1 column 15"},
        {R"({"routing":{"kind":"lan"}})",
         "unknown variant `lan`, expected one of `local`, `cloud`, `peer` at line 1 column 24"},
        {R"({"pipelines":null})", "invalid type: null, expected a sequence at line 1 column 17"},
        // A fault inside a tagged record has no position of its own: it takes the one where
        // the enclosing object ends.
        {R"({"routing":{"kind":"cloud","provider":"x"}})", "missing field `model` at line 1 column 43"},
        {R"({"pipelines":[{"pipeline":5}]})", "data did not match any variant of untagged enum Stored at line 1 column 29"},
        {R"({"pipelines":[{"kind":4,"pipeline_id":"p","model_name":"m"}]})",
         "data did not match any variant of untagged enum Stored at line 1 column 60"},
        {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","engine":null}]})",
         "data did not match any variant of untagged enum Stored at line 1 column 89"},
        {R"({"telemetry_interval_secs":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 29"},
        {R"({"peer_serving_enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 25"},
        {R"({"pipelines":[],"pipelines":[]})", "duplicate field `pipelines` at line 1 column 27"},
        {"[[],{\"kind\":\"local\"},null,null,false,1]", "trailing characters at line 1 column 38"},
        {R"({"routing_policy":{"policy_id":"p"}})", "missing field `policy_source` at line 1 column 35"},
    };
    // The same texts go through the general reader and through parse_desired_state, so the two
    // cannot drift apart in wording or position.
    for (const auto& c : cases) EXPECT_EQ(text_error<DesiredState>(c.text), c.error) << c.text;
    for (const auto& c : cases) EXPECT_EQ(parse_desired_state(c.text).error().text(), c.error);
}

// The positions follow the field order of the written object: pipelines, routing, routing policy,
// telemetry interval, peer serving. The value 30 is fourth, and the missing fifth falls back to
// false.
TEST(DesiredStateDocument, ArrayFormTakesDefaultsForMissingTrailingElements) {
    const DesiredState state = read_state(R"([[], {"kind": "peer", "addr": "a"}, null, 30])");
    EXPECT_EQ(state.routing, Route(PeerRoute{"a"}));
    EXPECT_EQ(state.telemetry_interval_secs, 30u);
    EXPECT_FALSE(state.peer_serving_enabled);
}

TEST(PipelineRecord, ReadingFromAParsedValue) {
    // Lengths do not count the tag, so a tag followed by one value has length 1. Too few and too
    // many elements give different messages. Numbers are checked against their type: 4294967296 is
    // one above the largest u32 and 65536 one above the largest u16, and 4096.0 is refused
    // although it is whole. A null engine is an error, whereas a null serving is allowed.
    const ErrorCase cases[] = {
        {R"(["language_model","p"])", "invalid length 1, expected struct variant Pipeline::LanguageModel with 4 elements"},
        {R"(["audio_transcriber"])",
         "invalid length 0, expected struct variant Pipeline::AudioTranscriber with 4 elements"},
        {R"(["image_classifier","p"])", "invalid length 1, expected struct variant Pipeline::ImageClassifier with 2 elements"},
        {R"(["audio_classifier","p","m",null])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["language_model","p","m",{},null,1])", "invalid length 5, expected 4 elements in sequence"},
        {R"({"pipeline_id":"p","model_name":"m"})", "missing field `kind`"},
        {"[]", "missing field `kind`"},
        {"7", "invalid type: integer `7`, expected internally tagged enum Pipeline"},
        {R"({"kind":"llm","pipeline_id":"p","model_name":"m"})",
         "unknown variant `llm`, expected one of `language_model`, `audio_transcriber`, `image_classifier`, "
         "`audio_classifier`"},
        {R"({"kind":"image_classifier","model_name":"m"})", "missing field `pipeline_id`"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":null})",
         "invalid type: null, expected struct LlmEngine"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":-1}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":4096.0}})",
         "invalid type: floating point `4096.0`, expected u32"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":[null,null,null]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":"x"})",
         "invalid type: string \"x\", expected struct SttEngine"},
        {R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","serving":{"alias":"a","port":65536}})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","serving":[]})",
         "invalid length 0, expected struct SttServing with 3 elements"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","serving":[]})",
         "invalid length 0, expected struct Serving with 2 elements"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","serving":{"alias":"a","origins":null}})",
         "invalid type: null, expected a sequence"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","serving":5})",
         "invalid type: integer `5`, expected struct Serving"},
    };
    for (const auto& c : cases) {
        auto pipeline = read_pipeline_from_value(parsed(c.text));
        // Stops the test if a bad text is accepted, because there would be no error to read on the
        // next line.
        ASSERT_FALSE(pipeline) << c.text;
        EXPECT_EQ(pipeline.error().text(), c.error) << c.text;
    }
}

TEST(PipelineRecord, DefaultsAndNulls) {
    // Only the id and the model name are required after the tag; the missing engine and serving
    // take their defaults.
    auto llm = read_pipeline_from_value(parsed(R"(["language_model","p","m"])"));
    ASSERT_TRUE(llm) << llm.error().text();
    EXPECT_EQ(*llm, Pipeline(LanguageModel{"p", "m", {}, std::nullopt}));

    // The tag may stand anywhere in the object, not just first. The one-element engine array fills
    // n_ctx, its first field, and leaves the other unset.
    auto served = read_pipeline_from_value(parsed(
        R"({"model_name":"m","serving":{"alias":"a"},"kind":"language_model","pipeline_id":"p","engine":[7]})"));
    ASSERT_TRUE(served) << served.error().text();
    const auto& model = std::get<LanguageModel>(*served);
    EXPECT_EQ(model.engine.n_ctx, 7u);
    ASSERT_TRUE(model.serving);
    EXPECT_TRUE(model.serving->origins.empty());

    // An explicit null serving means the same as leaving it out, and the unknown key does no harm.
    auto unserved = read_pipeline_from_value(
        parsed(R"({"kind":"language_model","pipeline_id":"p","model_name":"m","serving":null,"extra":1})"));
    ASSERT_TRUE(unserved);
    EXPECT_FALSE(std::get<LanguageModel>(*unserved).serving);
    EXPECT_EQ(served->kind(), "language_model");
    EXPECT_EQ(served->pipeline_id(), "p");
}

TEST(RouteRecord, ReadingRules) {
    // The object form of a local route ignores surplus keys, while the array form with a surplus
    // element is refused in the first case below.
    EXPECT_EQ(*read_route(R"({"kind":"local","provider":"x"})"), Route(LocalRoute{}));
    EXPECT_EQ(*read_route(R"({"model":"m","kind":"cloud","provider":"openai"})"),
              Route(CloudRoute{"openai", "m"}));
    EXPECT_EQ(*read_route_from_value(parsed(R"(["peer","10.0.0.2"])")), Route(PeerRoute{"10.0.0.2"}));

    // Here the tag must be a string, so the number 1 is refused even though it is a valid index
    // when reading from text.
    const ErrorCase value_cases[] = {
        {R"(["local",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"kind":"cloud","provider":"openai"})", "missing field `model`"},
        {R"(["cloud","openai"])", "invalid length 1, expected struct variant Route::Cloud with 2 elements"},
        {R"(["peer"])", "invalid length 0, expected struct variant Route::Peer with 1 element"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"("local")", "invalid type: string \"local\", expected internally tagged enum Route"},
    };
    for (const auto& c : value_cases) {
        auto route = read_route_from_value(parsed(c.text));
        ASSERT_FALSE(route) << c.text;
        EXPECT_EQ(route.error().text(), c.error) << c.text;
    }
    // From text a number is allowed as a tag, but the three routes have indexes 0 to 2, so 3 is
    // out of range. The second read fails at the end of the repeated key, column 21.
    EXPECT_EQ(read_route(R"({"kind":3})").error().text(),
              "invalid type: integer `3`, expected variant identifier at line 1 column 9");
    EXPECT_EQ(read_route(R"({"kind":"peer","kind":"peer"})").error().text(),
              "duplicate field `kind` at line 1 column 21");
}

// A serving alias is used as it is, even when empty. Otherwise the model name loses its directory
// and its last extension only, so qwen.q4.gguf gives qwen.q4. A leading dot does not start an
// extension, and a trailing slash is ignored, so a/b.tflite/ gives b. Names without a usable last
// part, such as models/.., come back whole.
TEST(PipelineAlias, ServingAliasOrTheFileStem) {
    struct Case {
        Pipeline pipeline;
        std::string_view alias;
    };
    const Case cases[] = {
        {LanguageModel{"p", "qwen.gguf", {}, Serving{"chat", {}}}, "chat"},
        {LanguageModel{"p", "qwen.gguf", {}, Serving{"", {}}}, ""},
        {AudioTranscriber{"p", "whisper.bin", {}, SttServing{"stt", {}, std::nullopt}}, "stt"},
        {LanguageModel{"p", "qwen.q4.gguf", {}, std::nullopt}, "qwen.q4"},
        {ImageClassifier{"p", "dir/mobilenet.tflite"}, "mobilenet"},
        {AudioClassifier{"p", ".hidden"}, ".hidden"},
        {ImageClassifier{"p", "noext"}, "noext"},
        {ImageClassifier{"p", ""}, ""},
        {ImageClassifier{"p", "/"}, "/"},
        {ImageClassifier{"p", "models/.."}, "models/.."},
        {ImageClassifier{"p", "name."}, "name"},
        {ImageClassifier{"p", "a/b.tflite/"}, "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(pipeline_alias(c.pipeline), c.alias) << c.pipeline.model_name();
}

}  // namespace
