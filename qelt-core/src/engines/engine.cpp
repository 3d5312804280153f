#include "engines/engine.hpp"

#include "state/desired_store.hpp"

namespace qelt_core::engines {

ServedPipelines served_pipelines(const Engine& engine, const std::vector<state::PipelineEntry>& pipelines) {
    ServedPipelines served;
    for (const auto& entry : pipelines) {
        if (!entry.installed) continue;
        const state::Pipeline& p = entry.pipeline;
        if (!state::is_classifier(p) && !state::has_serving_section(p)) continue;
        if (engine.handles(p.kind())) served.emplace_back(p);
    }
    return served;
}

}  // namespace qelt_core::engines
