#pragma once

#include <filesystem>
#include <vector>

#include "desired/records.hpp"
#include "support/gguf_builder.hpp"

// The data root the language-model benchmarks apply to: models/ with a small GGUF model
// "m.gguf" and logs/ for the engine's output.
inline void write_llm_root(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "models");
    std::filesystem::create_directories(root / "logs");
    qelt_test::GgufBuilder().model("x", 32, 32, 8, 128, 8192).write(root / "models/m.gguf");
}

// The one pipeline those benchmarks serve: "m.gguf" under the name "m".
inline std::vector<qelt_core::desired::Pipeline> llm_pipelines() {
    return {qelt_core::desired::Pipeline{
        qelt_core::desired::LanguageModel{"p1", "m.gguf", {}, qelt_core::desired::Serving{"m", {}}}}};
}
