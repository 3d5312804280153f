/*
 * Picks from the desired pipelines those that one engine must run, asking the engine only about
 * installed entries that can be served; the result points into the caller's vector.
 */
#include "engines/engine.hpp"

#include "desired/store.hpp"

namespace qelt_core::engines {

ServedPipelines served_pipelines(const Engine& engine, const std::vector<desired::PipelineEntry>& pipelines) {
    ServedPipelines served;
    for (const auto& entry : pipelines) {
        if (!entry.installed) continue;
        const desired::Pipeline& p = entry.pipeline;
        if (!desired::is_classifier(p) && !desired::has_serving_section(p)) continue;
        if (engine.handles(p.kind())) served.emplace_back(p, entry.active);
    }
    return served;
}

}  // namespace qelt_core::engines
