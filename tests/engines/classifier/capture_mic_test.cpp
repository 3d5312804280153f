#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <thread>

#include "support/classifier_fakes.hpp"
#include "desired/records.hpp"
#include "engines/classifier/capture.hpp"
#include "engines/classifier/classifier_engine.hpp"
#include "engines/classifier/live.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "system/shared_library.hpp"

namespace {

using namespace classifier_test;

bool alsa_present() { return bool(qelt_core::system::SharedLibrary::open("libasound.so.2")); }

// A mono 16-bit WAV file of these samples at `rate`.
void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data = std::uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(data));
}

// ALSA configured by a file of the test's own: the default capture device is the file plugin
// reading `input` in place of a microphone.
class MicrophoneTest : public testing::Test {
protected:
    void SetUp() override {
        if (!alsa_present()) GTEST_SKIP() << "libasound.so.2 is not installed; the real capture path cannot run";
        const fs::path config = dir.path() / "asound.conf";
        std::ofstream(config) << "pcm.!default {\n  type file\n  slave.pcm \"silence\"\n  file \"/dev/null\"\n"
                              << "  infile \"" << (dir.path() / "input.wav").string() << "\"\n  format \"raw\"\n}\n"
                              << "pcm.silence { type null }\n";
        env.set("ALSA_CONFIG_PATH", config.string());
    }

    qelt_test::TempDir dir;
    qelt_test::EnvGuard env;
};

TEST_F(MicrophoneTest, ReadsTheCaptureDeviceScaledToPlusMinusOne) {
    // The file plugin plays the file as it is, header included: 22 samples of header come first.
    std::vector<std::int16_t> samples = {-32768, 32767, 0, 16384, -16384, 1};
    samples.resize(4000, 0);
    write_wav(dir.path() / "input.wav", samples, 16000);
    auto microphone = microphone_open("default", 16000);
    ASSERT_TRUE(microphone) << microphone.error().text();
    std::vector<float> window(22 + 6);
    ASSERT_TRUE((*microphone)->read(window));
    const std::vector<float> expected = {-1.0f, 0.999969482421875f, 0.0f, 0.5f, -0.5f, 1.0f / 32768};
    EXPECT_EQ(std::vector<float>(window.begin() + 22, window.end()), expected);
    // A read spanning more than the device delivers at once still fills every sample.
    std::vector<float> more(3000);
    EXPECT_TRUE((*microphone)->read(more));
}

TEST_F(MicrophoneTest, OpeningErrors) {
    auto unknown = microphone_open("no_such_pcm_device", 16000);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().text().starts_with("open microphone: ")) << unknown.error().text();
    auto nul = microphone_open(std::string("def\0ault", 8), 16000);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text(), "device name contains a NUL byte");
}

// An audio classifier fed by the file-backed capture device publishes its results.
TEST_F(MicrophoneTest, AnAudioClassifierPublishesWhatItHears) {
    write_wav(dir.path() / "input.wav", std::vector<std::int16_t>(16000 * 4, 1000), 16000);
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "models");
    qelt_test::write_fake_model(root / "models" / "hear.tflite", {"input 1 1,15600", "output 1 1,4", "scores fixed 2"});
    env.set(std::string(kLitertLibraryEnv), qelt_test::fake_litert_library().string());
    boost::asio::io_context ctx;
    boost::asio::thread_pool pool{2};
    auto published = std::make_shared<Published>();
    auto engine = std::make_unique<ClassifierEngine>(pool.get_executor(), recording_fetcher(std::make_shared<FetchLog>()),
                                                     Published::sender(published), system_capture_devices());
    const qelt_core::desired::Pipeline pipeline = qelt_core::desired::AudioClassifier{"a1", "hear.tflite"};
    qelt_core::engines::ServedPipelines served{{pipeline, true}};
    qelt_test::LogCapture logs("info");
    ASSERT_TRUE(qelt_test::run_to_end(ctx, engine->apply(served, root, qelt_core::transport::http::Client(ctx.get_executor()))));
    ASSERT_EQ(logs.with_message("live classification started (microphone)").size(), 1u);
    // The file device has no clock of its own: it delivers as fast as it is read, so the
    // worker classifies window after window. A detection needs a second of wall time.
    const auto started = std::chrono::steady_clock::now();
    eventually([&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(1300); });
    served = {{pipeline, false}};
    ASSERT_TRUE(qelt_test::run_to_end(ctx, engine->apply(served, root, qelt_core::transport::http::Client(ctx.get_executor()))));
    ASSERT_TRUE(eventually([&] {
        return !logs.with_message("live classification stopped").empty() || !logs.with_message("live classification ended").empty();
    }));
    EXPECT_TRUE(logs.with_message("live classification ended").empty());
    ASSERT_EQ(published->count(), 1u);
    EXPECT_EQ(published->messages[0].result.model_output, "class 2");
    EXPECT_EQ(published->messages[0].result.sub_model_type, "audio_classification");
    EXPECT_EQ(qelt_core::json::to_compact_json(published->messages[0].result.model_output_metadata), R"({"source":"live_audio"})");
    engine.reset();
    pool.join();
}

TEST(ClassifierAudioHop, HopAndWindow) {
    EXPECT_EQ(audio_hop_samples(16000, 0.48f, 15600), 7680u);
    EXPECT_EQ(audio_hop_samples(16000, 2.0f, 15600), 15600u);  // cut to the window
    EXPECT_EQ(audio_hop_samples(16000, 0.00001f, 15600), 1u);  // rounds to 0, becomes 1
    EXPECT_EQ(audio_hop_samples(16000, -1.0f, 15600), 1u);
    EXPECT_EQ(audio_hop_samples(16000, std::numeric_limits<float>::quiet_NaN(), 96), 1u);
    EXPECT_EQ(audio_hop_samples(16000, 0.48f, 0), 0u);
}

}  // namespace
