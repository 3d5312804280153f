/*
 * Looks for GPU vendor tools on PATH and turns the result into build suffixes, which
 * engine_builds_for then maps to build ids.
 */
#include "engines/gpu_probe.hpp"

#include "artifacts/store.hpp"
#include "foundation/log.hpp"

namespace qelt_core::engines {

std::vector<std::string> gpu_probe() {
    std::vector<std::string> accel;
    if (find_on_path("nvidia-smi") || find_on_path("rocm-smi")) accel.emplace_back("-vulkan");
    accel.emplace_back("");
    std::string shown = "[";
    // With a GPU tool found the text reads ["-vulkan", ""]; without one it is [""], the CPU build
    // alone.
    for (std::size_t i = 0; i < accel.size(); ++i) shown += (i ? ", \"" : "\"") + accel[i] + "\"";
    shown += "]";
    log::info("qelt_core::store", "gpu probe (engine builds preferred in this order, cpu fallback)",
              {log::field("accel", shown)});
    return accel;
}

std::vector<std::string> preferred_engine_builds() {
    // Tools installed later are seen after a restart.
    static const std::vector<std::string> suffixes = gpu_probe();
    return artifacts::engine_builds_for(suffixes);
}

}  // namespace qelt_core::engines
