/*
 * Applies what the reconciler reports to the daemon's state and tells the bus about it. One entry
 * point picks the handler by event type. Download handlers first drop events of a replaced
 * download, then update the registry and progress entry, save the desired state where it changed,
 * publish, and resubmit that state if engines must react. Bus publishing and saving are best
 * effort: a failure does not stop the steps after it. The verdict is Continue except after a
 * staged update, which ends the main loop.
 */
#include "daemon/reconciler_events.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "daemon/boot.hpp"
#include "daemon/command_handler.hpp"
#include "desired/store.hpp"
#include "foundation/log.hpp"
#include "reconciler/model_downloads.hpp"
#include "transport/bus.hpp"

namespace qelt_core::daemon {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = kDaemonTarget;

// An event of a download that a newer download of the same pipeline replaced says nothing
// about the current one.
bool is_stale(const DaemonState& state, const std::string& pipeline_id, std::uint64_t download_id) {
    // With no download registered for the pipeline the event is not stale, so it is still handled.
    const auto& running = state.downloads.running;
    return running.is_running(pipeline_id) && !running.is_current(pipeline_id, download_id);
}

// Falls back to the id because the pipeline may have left the desired state while its download was
// still running.
std::string label_of(const DaemonState& state, const std::string& pipeline_id) {
    if (const auto* entry = desired::find_pipeline(state.desired, pipeline_id)) return entry->pipeline.model_name();
    return pipeline_id;
}

// A failed save is only logged. The change stays in memory and the caller goes on to publish it.
void save_desired(const DaemonContext& context) {
    if (auto saved = desired::desired_state_save(context.state.desired, context.handle.root, context.state.desired_on_disk); !saved) {
        log::error(kTarget, "state persist failed", {log::field("error", saved.error().text())});
    }
}

// The last known counts, copied out before the progress entry is erased, for the closing progress
// message.
struct Unregistered {
    std::uint64_t bytes_done = 0;
    std::uint64_t total_bytes = 0;
    std::uint8_t last_pct = 0;
};

// Forgets the download in both places, the registry and the progress map. The counts stay 0 when
// no progress event ever arrived.
Unregistered unregister_download(DaemonState& state, const std::string& pipeline_id, std::uint64_t download_id) {
    Unregistered out;
    state.downloads.running.finish(pipeline_id, download_id);
    if (auto found = state.downloads.progress.find(pipeline_id); found != state.downloads.progress.end()) {
        out = {found->second.bytes_done, found->second.total_bytes, found->second.last_pct};
        state.downloads.progress.erase(found);
    }
    return out;
}

asio::awaitable<void> on_progress(DaemonContext& context, reconciler::event::DownloadProgress& event) {
    auto& state = context.state;
    if (is_stale(state, event.pipeline_id, event.download_id)) co_return;
    // The first event of a download creates its entry here, with zeroed or empty fields.
    auto& entry = state.downloads.progress[event.pipeline_id];
    entry.bytes_done = event.progress.bytes_done;
    // An unknown total is stored as 0, for which progress_to_publish gives nothing: the byte count
    // and rate are still kept up to date, but no percentage goes out.
    entry.total_bytes = event.progress.total_bytes.value_or(0);
    update_download_rate(entry, context.handle.options.clock->now());
    const auto pct = progress_to_publish(entry.bytes_done, entry.total_bytes, entry.last_pct);
    if (!pct) co_return;
    // Recorded before publishing, and the publish result is ignored, so a lost message is not
    // repeated; the next step goes out instead.
    entry.last_pct = *pct;
    const auto bytes_done = entry.bytes_done;
    const auto total_bytes = entry.total_bytes;
    reconciler::print_download_progress(*context.handle.progress_line, label_of(state, event.pipeline_id), *pct);
    auto publishing = transport::publish_deploy_progress(
        context.publisher(), event.pipeline_id,
        transport::DeployProgressMessage{transport::DeployStage::Downloading, *pct, bytes_done, total_bytes});
    (void)co_await std::move(publishing);
}

asio::awaitable<void> on_installed(DaemonContext& context, reconciler::event::ModelInstalled& event) {
    auto& state = context.state;
    if (is_stale(state, event.pipeline_id, event.download_id)) co_return;
    reconciler::finish_progress_line(*context.handle.progress_line);
    log::info(kTarget, fmt::format("model installed: {}", label_of(state, event.pipeline_id)));
    // Has to come before the Completed message, which reports the counts returned here.
    const auto kept = unregister_download(state, event.pipeline_id, event.download_id);
    bool present = false;
    // The pipeline may be gone from the desired state by now. The completion is still published
    // and the command answered, but nothing is submitted to the engines.
    if (auto* entry = desired::find_pipeline(state.desired, event.pipeline_id)) {
        // Set before the save and the submit below, so that both the stored state and the engines
        // see the model as installed.
        entry->installed = true;
        present = true;
    }
    save_desired(context);
    {
        auto publishing = transport::publish_deploy_progress(
            context.publisher(), event.pipeline_id,
            transport::DeployProgressMessage{transport::DeployStage::Completed, 100, kept.bytes_done, kept.total_bytes});
        (void)co_await std::move(publishing);
    }
    {
        transport::ModelStatusMessage status;
        status.installed = true;
        auto publishing = transport::publish_model_status(context.publisher(), event.pipeline_id, status);
        (void)co_await std::move(publishing);
    }
    {
        auto publishing = publish_result(context, event.command_id, "completed", "model deployed");
        co_await std::move(publishing);
    }
    // Every engine starts serving as soon as its model is there rather than on a later repair
    // pass; an engine with nothing new to serve sees an unchanged apply and does nothing.
    if (present) submit_desired_state(context.jobs, state.desired);
}

// A cancelled download and a failed one both answer their command with "failed". Only the
// cancelled one also sends a closing progress stage, carrying the last percentage recorded; a
// failure is logged instead.
asio::awaitable<void> on_ended(DaemonContext& context, reconciler::event::DownloadEnded& event) {
    auto& state = context.state;
    if (is_stale(state, event.pipeline_id, event.download_id)) co_return;
    const auto kept = unregister_download(state, event.pipeline_id, event.download_id);
    if (event.cancelled) {
        auto publishing = transport::publish_deploy_progress(
            context.publisher(), event.pipeline_id,
            transport::DeployProgressMessage{transport::DeployStage::Cancelled, kept.last_pct, kept.bytes_done,
                                             kept.total_bytes});
        (void)co_await std::move(publishing);
    } else {
        log::warn(kTarget, "download failed",
                  {log::field("pipeline_id", event.pipeline_id), log::field("error", event.error)});
    }
    auto publishing =
        publish_result(context, event.command_id, "failed", event.cancelled ? std::string("deploy cancelled") : event.error);
    co_await std::move(publishing);
}

asio::awaitable<void> on_outcome(DaemonContext& context, reconciler::event::JobOutcome& event) {
    auto& state = context.state;
    // A failed job that names a pipeline switches that pipeline off. The active check makes this
    // happen once: a second failure for the same pipeline finds it inactive and skips the save,
    // the status message and the submit.
    if (event.error && event.pipeline_id) {
        auto* entry = desired::find_pipeline(state.desired, *event.pipeline_id);
        if (entry && entry->active) {
            entry->active = false;
            log::warn(kTarget, "inference did not start", {log::field("pipeline_id", *event.pipeline_id)});
            save_desired(context);
            // The endpoint status is worked out from the entry after active was cleared, so it
            // describes the pipeline as switched off.
            auto publishing =
                transport::publish_model_status(context.publisher(), *event.pipeline_id, desired::serving_endpoint(*entry));
            (void)co_await std::move(publishing);
            // Hands the reconciler the state without this pipeline active, so it does not go on
            // working from the earlier one.
            submit_desired_state(context.jobs, state.desired);
        }
    }
    // A job started by a command always gets an answer. One without a command has nobody to
    // answer, so its error goes to the log and its success passes silently.
    if (event.command_id) {
        auto publishing = event.error ? publish_result(context, event.command_id, "failed", *event.error)
                                      : publish_result(context, event.command_id, "completed", event.output);
        co_await std::move(publishing);
    } else if (event.error) {
        log::warn(kTarget, "background job failed", {log::field("error", *event.error)});
    }
}

asio::awaitable<EventVerdict> on_stage_outcome(DaemonContext& context, reconciler::event::UpdateStageOutcome& event) {
    const auto& outcome = event.outcome;
    // The outcome has three cases: an error, success with no value when there was nothing newer,
    // and success with the staged version.
    if (!outcome) {
        log::warn(kTarget, "update staging failed", {log::field("error", outcome.error())});
        auto publishing = publish_result(context, event.command_id, "failed", outcome.error());
        co_await std::move(publishing);
        co_return EventVerdict::Continue;
    }
    if (!*outcome) {
        auto publishing = publish_result(context, event.command_id, "completed", "already up to date");
        co_await std::move(publishing);
        co_return EventVerdict::Continue;
    }
    // The command is answered before the verdict is returned, since ShutDown ends the loop that
    // would otherwise deliver the answer.
    auto publishing = publish_result(context, event.command_id, "completed",
                                     fmt::format("update to {} staged; restarting to apply", **outcome));
    co_await std::move(publishing);
    log::info(kTarget, "update staged; restarting to apply");
    co_return EventVerdict::ShutDown;
}

}  // namespace

// Limits progress messages to steps of at least 5 points, plus anything from 100 up. After 10, a
// value of 14 gives nothing and 15 is published; after 98, 100 is published although the step is
// only 2. A value below the last one gives nothing, so the percentage shown does not run
// backwards.
std::optional<std::uint8_t> progress_to_publish(std::uint64_t bytes_done, std::uint64_t total_bytes,
                                                std::uint8_t last_pct) {
    if (total_bytes == 0) return std::nullopt;
    // The product is taken in 128 bits because bytes times 100 can overflow 64. The division
    // rounds down, so 999 of 1000 bytes is 99 and 100 means every byte is there.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes_done) * 100 / total_bytes;
    // More bytes than the stated total can push the value past 255; without the cap, 256 would
    // wrap to 0.
    const auto pct = static_cast<std::uint8_t>(scaled > 255 ? 255 : scaled);
    // Keeps a finished download from publishing 100 again on each further event.
    if (pct == last_pct) return std::nullopt;
    if (pct >= static_cast<unsigned>(last_pct) + 5 || pct >= 100) return pct;
    return std::nullopt;
}

void update_download_rate(ProgressEntry& entry, Clock::Instant now) {
    // The first call only sets the baseline; a rate needs two samples.
    if (!entry.last_sample_at) {
        entry.last_sample_at = now;
        entry.bytes_at_sample = entry.bytes_done;
        return;
    }
    const auto elapsed = now > *entry.last_sample_at ? now - *entry.last_sample_at : Clock::Duration::zero();
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Returns without moving the baseline, so bytes from frequent events add up until a full
    // second has passed.
    if (seconds < 1.0) return;
    // A count below the baseline, as when a download starts over, counts as no movement; the
    // unsigned subtraction would otherwise wrap.
    const double moved =
        entry.bytes_done > entry.bytes_at_sample ? static_cast<double>(entry.bytes_done - entry.bytes_at_sample) : 0.0;
    const double instant = moved / seconds;
    // Smooths the rate: 10 MB/s followed by a sample of 20 MB/s gives 7 + 6 = 13. A rate of 0
    // takes the sample whole, so the first figure is not dragged down by the empty start.
    entry.rate = entry.rate == 0.0 ? instant : 0.7 * entry.rate + 0.3 * instant;
    entry.last_sample_at = now;
    entry.bytes_at_sample = entry.bytes_done;
}

// The event is taken by value and lives in this coroutine's frame, so the references given to the
// handlers stay valid while they are suspended.
asio::awaitable<EventVerdict> handle_reconciler_event(DaemonContext& context, reconciler::ReconcilerEvent event) {
    if (auto* progress = std::get_if<reconciler::event::DownloadProgress>(&event)) {
        auto handling = on_progress(context, *progress);
        co_await std::move(handling);
    } else if (auto* installed = std::get_if<reconciler::event::ModelInstalled>(&event)) {
        auto handling = on_installed(context, *installed);
        co_await std::move(handling);
    } else if (auto* ended = std::get_if<reconciler::event::DownloadEnded>(&event)) {
        auto handling = on_ended(context, *ended);
        co_await std::move(handling);
    } else if (auto* outcome = std::get_if<reconciler::event::JobOutcome>(&event)) {
        auto handling = on_outcome(context, *outcome);
        co_await std::move(handling);
    } else if (auto* staged = std::get_if<reconciler::event::UpdateStageOutcome>(&event)) {
        auto handling = on_stage_outcome(context, *staged);
        // The one branch that passes on its handler's verdict; the others end in Continue.
        co_return co_await std::move(handling);
    } else if (auto* reports = std::get_if<reconciler::event::EngineReports>(&event)) {
        // Replaces the whole list. The metrics tick reads it to decide whether to ask the local
        // proxy for its models.
        context.state.engine_reports = std::move(reports->engines);
    }
    co_return EventVerdict::Continue;
}

}  // namespace qelt_core::daemon
