/*
 * Checks that a model file path is resolved for language models alone, and that the other three
 * pipeline kinds give no result.
 */
#include <gtest/gtest.h>

#include "desired/model_file_path.hpp"

using namespace qelt_core;
namespace desired = qelt_core::desired;

TEST(ModelFilePath, OnlyLanguageModelsHaveOne) {
    desired::LanguageModel llm;
    llm.pipeline_id = "p1";
    llm.model_name = "not-yet-downloaded.gguf";
    llm.engine.n_ctx = 4096;
    // The path is the root, then models, then the model name. The file need not exist for this.
    // The engine settings come along unchanged, with an unset value staying unset.
    auto file = qelt_core::desired::resolve_model_file_path(desired::Pipeline(llm), "/srv/q");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->path, std::filesystem::path("/srv/q/models/not-yet-downloaded.gguf"));
    EXPECT_EQ(file->engine.n_ctx, 4096u);
    EXPECT_EQ(file->engine.n_gpu_layers, std::nullopt);

    desired::AudioTranscriber stt;
    stt.model_name = "whisper.bin";
    EXPECT_FALSE(qelt_core::desired::resolve_model_file_path(desired::Pipeline(stt), "/srv/q").has_value());
    EXPECT_FALSE(qelt_core::desired::resolve_model_file_path(desired::Pipeline(desired::ImageClassifier{"p", "m.tflite"}), "/srv/q").has_value());
    EXPECT_FALSE(qelt_core::desired::resolve_model_file_path(desired::Pipeline(desired::AudioClassifier{"p", "m.tflite"}), "/srv/q").has_value());
}
