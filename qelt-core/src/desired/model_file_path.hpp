#pragma once

#include <filesystem>
#include <optional>

#include "desired/records.hpp"

namespace qelt_core::desired {

// A language model's file with the engine settings it is run with.
struct ModelFile {
    std::filesystem::path path;
    desired::LlmEngine engine;
};

// For a language-model pipeline: <data root>/models/<model_name> exactly as stored (the file
// need not exist yet) and the pipeline's engine settings; none for every other kind.
std::optional<ModelFile> resolve_model_file_path(const desired::Pipeline& pipeline, const std::filesystem::path& data_root);

}  // namespace qelt_core::desired
