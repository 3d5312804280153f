/*
 * Picks the language model out of the pipeline variant and pairs its path under the models
 * directory with its engine settings.
 */
#include "desired/model_file_path.hpp"

#include "foundation/paths.hpp"

namespace qelt_core::desired {

std::optional<ModelFile> resolve_model_file_path(const desired::Pipeline& pipeline, const std::filesystem::path& data_root) {
    const auto* model = std::get_if<desired::LanguageModel>(&pipeline);
    if (!model) return std::nullopt;
    return ModelFile{models_dir(data_root) / model->model_name, model->engine};
}

}  // namespace qelt_core::desired
