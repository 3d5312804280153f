#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace qelt_core {

// The bytes available on the disk that holds the data root, or -1 while unknown. One per
// daemon, made with its handle: stored by the daemon's log-folder jobs and read by the
// sidecar log handling and the device readings, from any thread. A stale value only shifts a
// decision by one scan.
class FreeDiskGauge {
public:
    std::int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    void store(std::optional<std::uint64_t> bytes);

private:
    std::atomic<std::int64_t> bytes_{-1};
};

}  // namespace qelt_core
