#include "engines/gpu_probe.hpp"

#include <cstdlib>
#include <filesystem>

#include "artifacts/store.hpp"
#include "foundation/log.hpp"

namespace qelt_core::engines {

bool find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view dirs(path);
    for (;;) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        std::error_code ec;
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
        if (std::filesystem::is_regular_file(candidate, ec)) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

std::vector<std::string> gpu_probe() {
    std::vector<std::string> accel;
    if (find_on_path("nvidia-smi") || find_on_path("rocm-smi")) accel.emplace_back("-vulkan");
    accel.emplace_back("");
    std::string shown = "[";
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
