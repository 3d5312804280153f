/*
 * Folds a missing reading, or one above INT64_MAX, into -1, so one atomic integer carries both
 * states.
 */
#include "foundation/free_disk_gauge.hpp"

namespace qelt_core {

void FreeDiskGauge::store(std::optional<std::uint64_t> bytes) {
    const std::int64_t value =
        bytes && *bytes <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(*bytes) : -1;
    bytes_.store(value, std::memory_order_relaxed);
}

}  // namespace qelt_core
