#pragma once

#include <string>
#include <vector>

#include "control/replies.hpp"
#include "status/status_record.hpp"

namespace quorvane {

// The listed models this device can run (language models and transcribers), in listing order.
std::vector<qelt_core::control::AvailableModel> offered_models(
    std::vector<qelt_core::control::AvailableModel> models);

// The same entries as offered_models, as rows for the desktop catalog.
std::vector<qelt_core::control::CatalogRow> catalog_rows(std::vector<qelt_core::control::AvailableModel> models);

// Whether an engine that runs holds the served model (by its alias): a model can be marked
// serving while its engine has stopped.
bool engine_runs_model(const qelt_core::status::StatusSnapshot& snapshot, const qelt_core::status::ModelView& model);

// The model names of the installed views, in list order (a name carried twice is taken twice).
std::vector<std::string> installed_model_names(const std::vector<qelt_core::status::ModelView>& models);

}  // namespace quorvane
