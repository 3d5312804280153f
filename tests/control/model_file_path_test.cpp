/*
 * Checks that a path is built for a language model, while the other three pipeline kinds shown
 * yield nothing.
 */
#include <gtest/gtest.h>

#include "model_file_path.hpp"

using namespace qelt_core;

TEST(ModelFilePath, OnlyLanguageModelsHaveOne) {
    state::LanguageModel llm;
    llm.pipeline_id = "p1";
    llm.model_name = "not-yet-downloaded.gguf";
    llm.engine.n_ctx = 4096;
    // The name is joined below a models directory under the given root. The result also carries
    // the engine settings, where an unset n_gpu_layers stays empty instead of becoming 0.
    auto file = resolve_model_file_path(state::Pipeline(llm), "/srv/q");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->path, std::filesystem::path("/srv/q/models/not-yet-downloaded.gguf"));
    EXPECT_EQ(file->engine.n_ctx, 4096u);
    EXPECT_EQ(file->engine.n_gpu_layers, std::nullopt);

    state::AudioTranscriber stt;
    stt.model_name = "whisper.bin";
    EXPECT_FALSE(resolve_model_file_path(state::Pipeline(stt), "/srv/q").has_value());
    EXPECT_FALSE(resolve_model_file_path(state::Pipeline(state::ImageClassifier{"p", "m.tflite"}), "/srv/q").has_value());
    EXPECT_FALSE(resolve_model_file_path(state::Pipeline(state::AudioClassifier{"p", "m.tflite"}), "/srv/q").has_value());
}
