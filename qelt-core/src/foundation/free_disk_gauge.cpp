#include "foundation/free_disk_gauge.hpp"

#include <atomic>

namespace qelt_core {
namespace {
std::atomic<std::int64_t> g_free_disk_bytes{-1};
}  // namespace

std::int64_t free_disk_gauge() { return g_free_disk_bytes.load(std::memory_order_relaxed); }

void store_free_disk_gauge(std::optional<std::uint64_t> bytes) {
    const std::int64_t value =
        bytes && *bytes <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(*bytes) : -1;
    g_free_disk_bytes.store(value, std::memory_order_relaxed);
}

}  // namespace qelt_core
