#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "status/status_record.hpp"

// The GPUs llama-server sees, with their memory, kept in one process-wide list that the
// status shows and model sizing plans with. Detection runs the fetched llama-server with
// --list-devices; a detection that gets no output keeps the previous list.
namespace qelt_core::engines {

inline constexpr std::string_view kGpuTarget = "qelt_core::engines::gpu";
inline constexpr std::chrono::seconds kGpuDetectionSpacing{120};

// One line of `llama-server --list-devices` ("  Vulkan0: NAME (12288 MiB, 11000 MiB free)").
std::optional<status::GpuView> parse_device_list(std::string_view line);

// Runs one detection unless one completed less than `min_interval` ago; detections never
// overlap. Blocks for up to about a minute.
void detect_gpus(const std::filesystem::path& llama_dir, std::chrono::seconds min_interval);

// When <llama_dir>/llama-server is a regular file, detects on a thread of its own.
void start_gpu_detection(const std::filesystem::path& llama_dir);

// The last detected list; none before any detection produced output.
std::optional<std::vector<status::GpuView>> detected_gpus();

// The free GPU memory sizing may plan with: each GPU's free bytes less 1 GiB, summed; none
// without a detected GPU.
std::optional<std::uint64_t> gpu_memory_budget();

namespace detail {
// Forgets the list and the last detection time (tests).
void reset_gpu_detection();
// Sets the list as a detection would (tests).
void set_detected_gpus(std::optional<std::vector<status::GpuView>> gpus);
}  // namespace detail

}  // namespace qelt_core::engines
