/*
 * Runs the LiteRT binding against fake libraries and text model files whose lines state the
 * tensors, failures and printed output to produce. The path is start_litert, then
 * load_litert_model, then infer, and each stage is made to fail as well as to work. The tests also
 * watch for leftovers: live objects in the fake, a library still loaded, and capture files in the
 * temporary folder. Text printed during a step ends up in the error or in a debug log event.
 */
#include <gtest/gtest.h>

#include <bit>

#include "engines/classifier/litert.hpp"
#include "foundation/log.hpp"
#include "support/env_guard.hpp"
#include "support/fake_litert.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qelt_core::engines::classifier;
using qelt_test::fake_litert_library;
using qelt_test::fake_litert_live_objects;
using qelt_test::fake_litert_loaded;
using qelt_test::write_fake_model;

// TMPDIR points into the test's own directory, so a capture file left behind shows up in tmp.
// Model files are written next to tmp and not inside it, or tmp_is_empty would see them.
class LitertTest : public testing::Test {
protected:
    LitertTest() { env_.set("TMPDIR", (dir_.path() / "tmp").string()); std::filesystem::create_directory(dir_.path() / "tmp"); }

    // The default name is reused, so a second call replaces the first file. A line such as input 3
    // 1,4,4,3 0.5 -3 gives the element type number, the dimensions and, if quantized, the scale
    // and zero point.
    std::filesystem::path model(const std::vector<std::string>& lines, const std::string& name = "m.tflite") {
        const auto path = dir_.path() / name;
        write_fake_model(path, lines);
        return path;
    }
    bool tmp_is_empty() const { return std::filesystem::is_empty(dir_.path() / "tmp"); }

    qelt_test::TempDir dir_;
    qelt_test::EnvGuard env_;
};

TEST_F(LitertTest, BindingErrors) {
    struct Case {
        std::string library;
        std::string starts;
        std::string ends;
    };
    const std::string missing = (dir_.path() / "nowhere" / "libLiteRt.so").string();
    const Case cases[] = {
        {missing, "load LiteRT from " + missing + ": ", "No such file or directory"},
        {fake_litert_library("no_lock").string(), "LiteRT is missing LiteRtLockTensorBuffer (", "); unsupported version?"},
        // A library with none of the functions names the first required one only.
        {"libm.so.6", "LiteRT is missing LiteRtCreateEnvironment (", "); unsupported version?"},
        {fake_litert_library("failing_environment").string(),
         "LiteRT create environment: fake status 5\nLiteRT output:\nfake LiteRT: no environment today", ""},
    };
    for (const Case& c : cases) {
        auto started = start_litert(c.library);
        ASSERT_FALSE(started) << c.library;
        const std::string text = started.error().text();
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_TRUE(text.ends_with(c.ends)) << text;
        // The libm row lacks this function too; its absence from the text shows that the binding
        // reports the first missing one and no more.
        EXPECT_EQ(text.find("LiteRtRunCompiledModel"), std::string::npos) << text;
    }
    // Nothing stays open after a failed binding. (Under the sanitizers the loader may keep an
    // instrumented library mapped after its last close, so only the release build can tell.)
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_FALSE(fake_litert_loaded("no_lock"));
    EXPECT_FALSE(fake_litert_loaded("failing_environment"));
#endif
    EXPECT_TRUE(tmp_is_empty());
}

std::vector<float> f32_scores(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        // Goes from the high byte down, so 00 00 80 3f becomes 0x3f800000, which is 1.0, on a host
        // of either byte order.
        for (int b = 3; b >= 0; --b) bits = bits << 8 | bytes[i * 4 + std::size_t(b)];
        out[i] = std::bit_cast<float>(bits);
    }
    return out;
}

TEST_F(LitertTest, LoadsDescribesAndRunsAModel) {
    auto runtime = start_litert(fake_litert_library());
    ASSERT_TRUE(runtime) << runtime.error().text();
    auto loaded = load_litert_model(*runtime, model({"input 3 1,4,4,3 0.5 -3", "output 1 1,1001"}));
    ASSERT_TRUE(loaded) << loaded.error().text();
    const InferenceModel& m = **loaded;
    EXPECT_EQ(m.input_spec(), (TensorSpec{{1, 4, 4, 3}, Quantization{0.5f, -3}, ElementKind::U8}));
    EXPECT_EQ(m.output_spec(), (TensorSpec{{1, 1001}, std::nullopt, ElementKind::F32}));

    std::vector<std::uint8_t> input(48, 0);
    // The fake puts its 0.9 at the class given by the first input byte, so a score at 77 shows
    // that the input reached the run.
    input[0] = 77;
    auto output = (*loaded)->infer(input);
    ASSERT_TRUE(output) << output.error().text();
    ASSERT_EQ(output->size(), 4004u);
    EXPECT_FLOAT_EQ(f32_scores(*output)[77], 0.9f);
    // A shorter input overwrites the start of the buffer only.
    EXPECT_TRUE((*loaded)->infer(std::vector<std::uint8_t>{5}));

    auto too_long = (*loaded)->infer(std::vector<std::uint8_t>(49, 0));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text(), "input is 49 bytes; the model takes 48");
    EXPECT_TRUE((*loaded)->infer(input));  // a failed inference leaves the model usable
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(LitertTest, RefusedModelsLeaveNothingBehind) {
    auto runtime = start_litert(fake_litert_library());
    ASSERT_TRUE(runtime);
    // Taken after the start, as the running runtime holds live objects of its own.
    const int baseline = fake_litert_live_objects();
    struct Case {
        std::vector<std::string> lines;
        std::string error;
    };
    // The rows stop at different stages: the tensor descriptions, the compile and the load. Text
    // that the library prints during a failed step follows its status in the error; the last row
    // prints nothing and has no output part.
    const Case cases[] = {
        {{"input 2 1,4", "output 1 1,10"}, "unsupported input element type 2"},
        {{"input 1 1,4", "output 1 1,-1"}, "output has a dynamic dimension"},
        {{"input 1 1,100000,1000", "output 1 1,10"}, "tensor shape [1, 100000, 1000] is too large"},
        {{"input 1 1,4", "output 1 1,10", "fail compile 3", "print compile fake compiler: no kernel for op 7"},
         "LiteRT compile model: fake status 3\nLiteRT output:\nfake compiler: no kernel for op 7"},
        {{"input 1 1,4", "output 1 1,10", "fail load 2"}, "LiteRT load model: fake status 2"},
    };
    for (const Case& c : cases) {
        auto loaded = load_litert_model(*runtime, model(c.lines));
        ASSERT_FALSE(loaded) << c.error;
        EXPECT_EQ(loaded.error().text(), c.error);
        EXPECT_EQ(fake_litert_live_objects(), baseline) << c.error;
    }
    // A C string ends at the NUL, so without the check the library would see a path ending in a.
    std::string with_nul = (dir_.path() / "a").string();
    with_nul.push_back('\0');
    auto nul = load_litert_model(*runtime, with_nul + "b.tflite");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text(), "model path contains a NUL byte");
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(LitertTest, OutputOfASuccessfulLoadIsLoggedAtDebug) {
    qelt_test::LogCapture logs("qelt_core::engines::classifier::litert=debug");
    auto runtime = start_litert(fake_litert_library());
    ASSERT_TRUE(runtime);
    auto loaded = load_litert_model(*runtime, model({"input 1 1,4", "output 1 1,2", "print load  fake: op set 12 \n"}));
    ASSERT_TRUE(loaded) << loaded.error().text();
    const auto events = logs.with_message("LiteRT load model");
    ASSERT_EQ(events.size(), 1u);
    // The printed text has blanks around it, and the logged field must come without them.
    EXPECT_EQ(events[0].field("output"), "fake: op set 12");
    EXPECT_TRUE(tmp_is_empty());

    // Uncaptured when the temporary folder does not exist: the load works all the same.
    env_.set("TMPDIR", (dir_.path() / "missing").string());
    EXPECT_TRUE(load_litert_model(*runtime, model({"input 1 1,4", "output 1 1,2"}, "n.tflite")));
}

TEST_F(LitertTest, StatusTextWithoutTheLibrarysFunction) {
    auto runtime = start_litert(fake_litert_library("no_status_string"));
    ASSERT_TRUE(runtime) << runtime.error().text();
    // Starting with this library works, so the status function is optional, unlike
    // LiteRtLockTensorBuffer in BindingErrors; the error then shows the bare number.
    auto loaded = load_litert_model(*runtime, model({"input 1 1,4", "output 1 1,2", "fail run 3"}));
    ASSERT_TRUE(loaded);
    auto ran = (*loaded)->infer(std::vector<std::uint8_t>(16, 0));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), "LiteRT run: status 3");
}

TEST_F(LitertTest, TheRuntimeOutlivesItsModels) {
    qelt_test::LogCapture logs("qelt_core::engines::classifier::litert=debug");
    auto runtime = start_litert(fake_litert_library());
    ASSERT_TRUE(runtime);
    auto loaded = load_litert_model(*runtime, model({"input 1 1,4", "output 1 1,2"}));
    ASSERT_TRUE(loaded);
    // Drops the test's handle alone. The model keeps the runtime alive, so nothing stops until
    // loaded is reset below, and the model still runs in between.
    runtime->reset();
    EXPECT_TRUE(logs.with_message("LiteRT stop LiteRT").empty());
    EXPECT_GT(fake_litert_live_objects(), 0);
    EXPECT_TRUE((*loaded)->infer(std::vector<std::uint8_t>(16, 0)));
    loaded->reset();
    // The environment went last, under the capture, and the library is closed.
    const auto stopped = logs.with_message("LiteRT stop LiteRT");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].field("output"), "fake LiteRT: environment destroyed");
#if !defined(__SANITIZE_ADDRESS__)  // see BindingErrors
    EXPECT_FALSE(fake_litert_loaded());
#endif
}

TEST_F(LitertTest, CaptureFileNameAndLogLinesStayOnTheConsole) {
    EXPECT_EQ(litert_capture_file_name(4242, 7), "quorvane-litert-4242-7.log");
    // The agent's log goes to stderr too, the same stream that the library line is written to, so
    // the test can tell whether the two are kept apart.
    qelt_core::log::init({.console = true, .console_to_stderr = true});
    qelt_test::LogCapture logs("qelt_core::engines::classifier::litert=debug");
    const auto done = capture_litert_output("load model", [] {
        std::fputs("library line\n", stderr);
        std::fflush(stderr);
        qelt_core::log::warn("qelt_core::daemon", "agent line during the capture");
        return qelt_core::fail(qelt_core::CoreError::message("LiteRT load model: fake status 1"));
    });
    // Comes before the assertions, since ASSERT_FALSE leaves the test on failure and the console
    // setting would stay on for later tests.
    qelt_core::log::init({.console = false});
    ASSERT_FALSE(done);
    // Holds the library's line and not the agent's, and drops the final line break.
    EXPECT_EQ(done.error().text(), "LiteRT load model: fake status 1\nLiteRT output:\nlibrary line");
    EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
