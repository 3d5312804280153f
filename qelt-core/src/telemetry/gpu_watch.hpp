#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/clock.hpp"

// GPU utilisation for the metrics sample. One long-running `nvidia-smi` prints a line per GPU
// every 5 s and a thread of its own ("gpu-watch") keeps the busiest GPU of the latest cycle,
// so a metrics tick costs a lock instead of a process start. A watcher whose tool ends or
// falls silent is started again by the first sample a minute after its previous start.
namespace qelt_core::telemetry {

// How long a reading counts, and how often a silent or ended watcher may be started again.
inline constexpr std::chrono::seconds kGpuReadingFresh{15};
inline constexpr std::chrono::seconds kGpuWatchRestartAfter{60};
// A sample that (re)starts the watcher waits this long at most for its first line.
inline constexpr std::chrono::milliseconds kGpuFirstReadingWait{2000};
inline constexpr std::chrono::milliseconds kGpuFirstReadingPoll{50};
// A line longer than this is not one nvidia-smi writes; it is dropped without being held.
inline constexpr std::size_t kGpuLineLimit = 64 * 1024;

// The command line of the long-running query: one "index, utilisation" line per GPU.
std::vector<std::string> gpu_watch_args();

// The reading of nvidia-smi's lines, one cycle of GPUs after another: a line for an index no
// higher than the previous one starts a new cycle, and the value kept is the busiest GPU seen
// so far in the current cycle (-1 while none of its lines held a usable number).
class GpuLineReader {
public:
    // The value to store after this line, or none when the line is ignored (no comma, or an
    // index that is not an unsigned 32-bit decimal).
    std::optional<float> feed(std::string_view line);

private:
    std::optional<std::uint32_t> last_index_;
    float cycle_max_ = -1.0F;
};

// The long-running watcher and its latest reading. Owned by the device sampler; destroying it
// kills the tool (and its process group) and waits for the reader threads to end.
class GpuWatch {
public:
    struct Options {
        // A path, or a name found on PATH when the tool starts.
        std::string program = "nvidia-smi";
        std::shared_ptr<Clock> clock = system_clock();
    };

    explicit GpuWatch(Options options);
    ~GpuWatch();
    GpuWatch(const GpuWatch&) = delete;
    GpuWatch& operator=(const GpuWatch&) = delete;

    // The sampler's figure: the latest reading while it is fresh, else -1. Starts the watcher
    // when there is no fresh reading and it was never started or started at least a minute
    // ago, then waits up to 2 s for its first line. Calls must not overlap (the sampler holds
    // its lock).
    float utilisation();

    struct Check {
        bool running = false;  // a tool is held and has not exited
        bool fresh = false;    // the latest reading is younger than 15 s (or from the future)
    };
    Check check() const;
    // Watchers started, and the highest start number whose thread has ended.
    std::uint64_t started() const;
    std::uint64_t finished() const;

    struct Shared;  // the state the reader threads share with the sampler

private:
    void restart();
    void join_ended_threads();

    std::shared_ptr<Shared> shared_;
    std::optional<Clock::Instant> last_start_;
    struct Reader {
        std::uint64_t number = 0;
        std::thread thread;
    };
    std::vector<Reader> readers_;
};

// The busiest GPU the kernel's DRM files report ("class/drm/cardN/device/gpu_busy_percent"
// under `sys_root`, values from 0 to 100), or none.
std::optional<float> read_drm_busy_percent(const std::filesystem::path& sys_root);

}  // namespace qelt_core::telemetry
