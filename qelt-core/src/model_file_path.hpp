#pragma once

#include <filesystem>
#include <optional>

#include "state/desired_records.hpp"

namespace qelt_core {

// A language model's file with the engine settings it is run with.
struct ModelFile {
    std::filesystem::path path;
    state::LlmEngine engine;
};

// For a language-model pipeline: <data root>/models/<model_name> exactly as stored (the file
// need not exist yet) and the pipeline's engine settings; none for every other kind.
std::optional<ModelFile> resolve_model_file_path(const state::Pipeline& pipeline, const std::filesystem::path& data_root);

}  // namespace qelt_core
