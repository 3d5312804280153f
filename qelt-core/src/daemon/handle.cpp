#include "daemon/handle.hpp"

#include <utility>

namespace qelt_core::daemon {
namespace {

std::atomic<std::int64_t> g_free_disk_bytes{-1};

}  // namespace

void DownloadTables::cancel_all_and_clear(const state::DesiredState& desired) {
    for (const auto& entry : desired.pipelines) running.cancel(entry.pipeline.pipeline_id());
    for (const auto& [pipeline_id, entry] : progress) running.cancel(pipeline_id);
    progress.clear();
}

std::int64_t free_disk_gauge() { return g_free_disk_bytes.load(std::memory_order_relaxed); }

void store_free_disk_gauge(std::optional<std::uint64_t> bytes) {
    const std::int64_t value =
        bytes && *bytes <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(*bytes) : -1;
    g_free_disk_bytes.store(value, std::memory_order_relaxed);
}

}  // namespace qelt_core::daemon
