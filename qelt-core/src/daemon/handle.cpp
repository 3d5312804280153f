/*
 * Cancels downloads by pipeline id, drawing ids from both the desired state and the progress table
 * before emptying the latter.
 */
#include "daemon/handle.hpp"

#include <utility>

namespace qelt_core::daemon {

void DownloadTables::cancel_all_and_clear(const desired::DesiredState& desired) {
    for (const auto& entry : desired.pipelines) running.cancel(entry.pipeline.pipeline_id());
    for (const auto& [pipeline_id, entry] : progress) running.cancel(pipeline_id);
    progress.clear();
}

}  // namespace qelt_core::daemon
