/*
 * Derives a model file's location from a pipeline record, using the variant's active alternative
 * to tell language models from other kinds.
 */
#include "model_file_path.hpp"

#include "paths.hpp"

namespace qelt_core {

std::optional<ModelFile> resolve_model_file_path(const state::Pipeline& pipeline, const std::filesystem::path& data_root) {
    const auto* model = std::get_if<state::LanguageModel>(&pipeline);
    if (!model) return std::nullopt;
    return ModelFile{models_dir(data_root) / model->model_name, model->engine};
}

}  // namespace qelt_core
