#pragma once

// The main loop's handling of what the reconciler reports: throttled download progress,
// finished and failed downloads, the results of the commands whose work it did, the engine
// report, and the outcome of an update stage job, which may end the loop.

#include <boost/asio/awaitable.hpp>

#include "daemon/context.hpp"
#include "reconciler/jobs.hpp"

namespace qelt_core::daemon {

enum class EventVerdict { Continue, ShutDown };

// Never fails: every failure is logged or dropped. ShutDown only for a staged update.
boost::asio::awaitable<EventVerdict> handle_reconciler_event(DaemonContext& context, reconciler::ReconcilerEvent event);

// The percentage to publish for a download now at `bytes_done` of `total_bytes`, given the
// last one published: the first at 5 %, then every further 5 %, and 100 % always; none
// otherwise (and without a total).
std::optional<std::uint8_t> progress_to_publish(std::uint64_t bytes_done, std::uint64_t total_bytes,
                                                std::uint8_t last_pct);

// Folds a new byte count into the entry's smoothed rate: sampled at most once a second, the
// first sample taken as it is and later ones weighted 0.3 against the old rate's 0.7.
void update_download_rate(ProgressEntry& entry, Clock::Instant now);

}  // namespace qelt_core::daemon
