#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qelt_core::engines {

// True when a directory of PATH (split at ":"; an empty entry is the current directory)
// holds an entry of that name that is, following links, a regular file. The execute bit is
// not looked at. False when PATH is unset.
bool find_on_path(std::string_view name);

// The engine build-id suffixes in order of preference: "-vulkan" when nvidia-smi or
// rocm-smi is on PATH, then always "" (the CPU build). Logs the list it found.
std::vector<std::string> gpu_probe();

// The build ids of this machine in order of preference; the GPU probe runs once per process.
std::vector<std::string> preferred_engine_builds();

}  // namespace qelt_core::engines
