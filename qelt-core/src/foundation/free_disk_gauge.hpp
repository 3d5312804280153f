#pragma once

#include <cstdint>
#include <optional>

namespace qelt_core {

// The bytes available on the disk that holds the data root, or -1 while unknown: one value
// per process, stored by the daemon's log-folder jobs and read by the sidecar log handling
// and the device readings. A stale value only shifts a decision by one scan.
std::int64_t free_disk_gauge();
void store_free_disk_gauge(std::optional<std::uint64_t> bytes);

}  // namespace qelt_core
