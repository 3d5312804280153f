#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "system/path_lookup.hpp"

namespace qelt_core::engines {

using system::find_on_path;

// The engine build-id suffixes in order of preference: "-vulkan" when nvidia-smi or
// rocm-smi is on PATH, then always "" (the CPU build). Logs the list it found.
std::vector<std::string> gpu_probe();

// The build ids of this machine in order of preference; the GPU probe runs once per process.
std::vector<std::string> preferred_engine_builds();

}  // namespace qelt_core::engines
