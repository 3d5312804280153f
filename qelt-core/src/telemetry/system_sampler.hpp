#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/clock.hpp"
#include "telemetry/device_sampler.hpp"
#include "telemetry/gpu_watch.hpp"

// The device figures of a metrics sample, read from the kernel's /proc and /sys files: CPU
// usage since the previous sample, memory, the free-disk gauge, the hottest temperature
// sensor, the busier of nvidia-smi's and the kernel's GPU figures, and the first battery.
namespace qelt_core::telemetry {

class SystemSampler final : public telemetry::DeviceSampler {
public:
    struct Options {
        std::filesystem::path proc_root = "/proc";
        std::filesystem::path sys_root = "/sys";
        std::shared_ptr<Clock> clock = system_clock();
        // Bytes available on the disk of the data root; none while unknown (always, unless
        // given: the daemon passes its free-disk gauge).
        std::function<std::optional<std::uint64_t>()> free_disk_bytes;
        // The GPU utilisation tool: a name looked up on PATH, or a path; none for a machine
        // without one. Whether it is there is decided once, at construction.
        std::optional<std::string> nvidia_smi = "nvidia-smi";
    };

    SystemSampler();
    ~SystemSampler() override;
    explicit SystemSampler(Options options);

    // Thread-safe; the CPU figure covers the time since the previous call (or construction).
    transport::MetricsSample sample_gpu_and_power() override;

private:
    struct CpuTimes {
        std::uint64_t total = 0;
        std::uint64_t idle = 0;
    };
    std::optional<CpuTimes> read_cpu() const;

    Options options_;
    // Held for the whole sample, so that samples never overlap.
    std::mutex mutex_;
    std::unique_ptr<GpuWatch> gpu_watch_;  // when the tool was found
    bool drm_ = false;                     // when a DRM card reported a busy figure
    std::optional<CpuTimes> previous_;
};

}  // namespace qelt_core::telemetry
