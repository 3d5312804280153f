/*
 * Narrows the control plane's catalogue and the agent's status to what the model commands work
 * with. Both catalogue functions share one type test, so the command listing and the desktop rows
 * hold the same entries in the same order. The status helpers only read what they are given.
 */
#include "model_views.hpp"

namespace quorvane {
namespace {

// Exact, case-sensitive: the control plane's type names are fixed words, and classifiers are
// deployed by the control plane itself rather than picked by the user.
bool is_offered_type(const std::string& model_type) {
    return model_type == "language_models" || model_type == "audio_transcription";
}

}  // namespace

std::vector<qelt_core::control::AvailableModel> offered_models(
    std::vector<qelt_core::control::AvailableModel> models) {
    std::erase_if(models, [](const auto& m) { return !is_offered_type(m.model_type); });
    return models;
}

std::vector<qelt_core::control::CatalogRow> catalog_rows(std::vector<qelt_core::control::AvailableModel> models) {
    std::vector<qelt_core::control::CatalogRow> rows;
    for (auto& m : models) {
        // Tested before the moves, so only kept entries give up their strings, and those come from
        // this function's own copy of the list.
        if (!is_offered_type(m.model_type)) continue;
        rows.push_back({std::move(m.model_id), std::move(m.display_name), m.size_bytes,
                        std::move(m.filename_on_server)});
    }
    return rows;
}

bool engine_runs_model(const qelt_core::status::StatusSnapshot& snapshot, const qelt_core::status::ModelView& model) {
    // Engines list what they serve by alias, so a model without one can't be matched to an engine
    // and counts as not running.
    if (!model.alias) return false;
    for (const auto& engine : snapshot.engines) {
        if (!engine.running) continue;
        for (const auto& name : engine.models)
            if (name == *model.alias) return true;
    }
    return false;
}

std::vector<std::string> installed_model_names(const std::vector<qelt_core::status::ModelView>& models) {
    std::vector<std::string> names;
    for (const auto& view : models) {
        if (view.installed) names.push_back(view.model_name);
    }
    return names;
}

}  // namespace quorvane
