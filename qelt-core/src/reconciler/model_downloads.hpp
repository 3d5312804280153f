#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "desired/records.hpp"
#include "foundation/clock.hpp"
#include "foundation/paths.hpp"
#include "reconciler/jobs.hpp"

// Model files: one per pipeline under models/, fetched from the control plane. The daemon
// registers each download (DownloadRegistry) and hands it to the reconciler, whose per-model
// task (download_model) streams it; interrupted downloads are started again at start-up,
// held back after repeated crashes.
namespace qelt_core::reconciler {

inline constexpr std::string_view kReconcilerTarget = "qelt_core::daemon::reconciler";
inline constexpr std::string_view kModelDownloadsTarget = "qelt_core::daemon::model_downloads";

// The daemon's table of running downloads (pipeline id to its cancellation), kept on the
// daemon's task.
//
// Each download gets an id of its own. Starting a pipeline's download while an older one is
// registered cancels the older one first, and the reconciler does not start the new transfer
// before the old one has ended, so two transfers never share a partial file. The old
// download's events still arrive; is_current tells them apart, and finish ignores them.
class DownloadRegistry {
public:
    // Registers a new download and returns its job for the reconciler.
    DownloadJob start(std::string pipeline_id, std::string model_name, std::optional<std::string> command_id,
                      control::SharedControlClient control, std::optional<std::uint64_t> expected_size = std::nullopt);

    // Cancels the pipeline's download and unregisters it; false when none was running.
    bool cancel(std::string_view pipeline_id);

    // For the final event of a download: true when it is the registered one, which is then
    // unregistered; false for the end of a replaced download, which is to be ignored.
    bool finish(std::string_view pipeline_id, std::uint64_t download_id);

    bool is_running(std::string_view pipeline_id) const;
    bool is_current(std::string_view pipeline_id, std::uint64_t download_id) const;
    std::size_t size() const { return running_.size(); }

private:
    struct Entry {
        CancelToken cancel;
        std::uint64_t id = 0;
    };
    std::map<std::string, Entry, std::less<>> running_;
    std::uint64_t next_id_ = 1;
};

// Registers the download and queues its job, waiting while the job queue is full; a
// reconciler that has stopped drops it silently.
boost::asio::awaitable<void> start_model_download(DownloadRegistry& downloads, const JobSender& jobs,
                                                  std::string pipeline_id, std::string model_name,
                                                  std::optional<std::string> command_id,
                                                  control::SharedControlClient control);

// "{base}/models/{pipeline}/download/{device}/agent", both ids percent-encoded; NotOnboarded
// without an identity.
Result<std::string> model_download_url(const control::ControlClient& client, std::string_view pipeline_id);

// One per-model task: the model file for `job` into `dest`.
struct ModelDownloadTask {
    std::filesystem::path dest;
    DownloadJob job;
    EventSender events;
    boost::asio::any_io_executor pool;  // the blocking pool for the file work
};

// A usable file already at the destination is reported installed without a request.
// Otherwise the file is streamed from the control plane (with the device's key; a cut
// transfer resumes from its partial file) and verified by its announced length; progress
// goes out on a channel of 16 records that a forwarder turns into events, every one of them
// before the final ModelInstalled or DownloadEnded. Must run on a strand of its own.
boost::asio::awaitable<void> download_model(ModelDownloadTask task);

// The downloads a start-up resumes: every entry not installed, with a safe model name and
// no running download, in desired-state order (pipeline id, model name).
std::vector<std::pair<std::string, std::string>> interrupted_downloads(const desired::DesiredState& desired,
                                                                       const DownloadRegistry& downloads);

// The resume marker state/downloads-resumed: one decimal UNIX time per line.
std::vector<std::uint64_t> parse_resume_marker(std::string_view text);
std::string write_resume_marker(const std::vector<std::uint64_t>& times);
// The times t with t <= now and now - t < 600, in their order.
std::vector<std::uint64_t> recent_resumes(const std::vector<std::uint64_t>& times, std::uint64_t now);

// A resume that was held back: when to try again.
struct ResumeHoldBack {
    Clock::Instant deadline;
    std::uint64_t unix_deadline = 0;
};

struct ResumeContext {
    const desired::DesiredState& desired;
    DownloadRegistry& downloads;
    const JobSender& jobs;
    control::SharedControlClient control;
    bool has_session = false;
    bool device_unknown = false;  // the control plane said at connection time it no longer knows us
    Root root;
    const Clock& clock;
};

// Starts the interrupted downloads again. With `crash_guard` (the last run did not end
// cleanly) three or more resumes within the last 600 s hold them back: nothing starts, the
// info line "interrupted downloads held back after repeated crashes; restarting them later"
// (fields count, wait_secs) is logged, and the hold-back is returned for the daemon to keep.
// Otherwise the marker gets this resume's time (only with `crash_guard`) and each download
// is started in order with "restarting interrupted download: {}".
boost::asio::awaitable<std::optional<ResumeHoldBack>> resume_interrupted_downloads(ResumeContext context,
                                                                                   bool crash_guard);

// Whether a daemon's progress line is open on the console, and the lock of its writes.
struct ProgressLine {
    std::mutex mutex;
    bool open = false;
};

// The console's progress line for a download: on a terminal one line rewritten in place
// (ended with a newline at 100 %); elsewhere an info line at 0, 25, 50, 75 and 100 %.
void print_download_progress(ProgressLine& line, std::string_view label, std::uint8_t percent);
// Ends an open progress line (a newline on standard output) so that the next log line does
// not run into it; true when one was open.
bool finish_progress_line(ProgressLine& line);

}  // namespace qelt_core::reconciler
