/*
 * Tracks which model downloads are running, carries one out, and restarts those left unfinished.
 * DownloadRegistry::start gives each download an id and a cancel handle, and start_model_download
 * queues the resulting job for the reconciler. download_model fetches the file and reports
 * progress and one final event, all stamped with that id, so that finish and is_current can tell a
 * current download from a replaced one. resume_interrupted_downloads sends unfinished pipelines
 * down the same path, limited by a marker file of recent restart times. The registry methods take
 * no lock, so calls to one registry must not overlap across threads.
 */
#include "reconciler/model_downloads.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "artifacts/download.hpp"
#include "control/percent_encode.hpp"
#include "desired/store.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"
#include "system/host.hpp"

namespace qelt_core::reconciler {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = transport::http;

// Registers the download as the current one for its pipeline and returns the job to queue. The
// entry keeps a copy of the job's cancel handle, which is what a later cancel() or a replacing
// start() triggers.
DownloadJob DownloadRegistry::start(std::string pipeline_id, std::string model_name,
                                    std::optional<std::string> command_id, control::SharedControlClient control,
                                    std::optional<std::uint64_t> expected_size) {
    // At most one download per pipeline stays registered: the older one is cancelled here, and its
    // entry is overwritten below with the new handle and id.
    if (auto it = running_.find(pipeline_id); it != running_.end()) it->second.cancel.cancel();
    DownloadJob job;
    job.pipeline_id = std::move(pipeline_id);
    job.model_name = std::move(model_name);
    job.command_id = std::move(command_id);
    job.control = std::move(control);
    job.download_id = next_id_++;
    job.expected_size = expected_size;
    // The key is read from the job because the parameter has been moved from by now.
    running_.insert_or_assign(job.pipeline_id, Entry{job.cancel, job.download_id});
    return job;
}

// The entry goes at once, without waiting for the transfer to stop, so is_running is already false
// while the cancelled download winds down. Its final event then finds no entry, and finish returns
// false for it.
bool DownloadRegistry::cancel(std::string_view pipeline_id) {
    auto it = running_.find(pipeline_id);
    if (it == running_.end()) return false;
    it->second.cancel.cancel();
    running_.erase(it);
    return true;
}

// Removes the entry when the id still matches. If download 4 was replaced by 5, a late finish for
// 4 returns false and leaves the entry of 5 alone.
bool DownloadRegistry::finish(std::string_view pipeline_id, std::uint64_t download_id) {
    auto it = running_.find(pipeline_id);
    if (it == running_.end() || it->second.id != download_id) return false;
    running_.erase(it);
    return true;
}

bool DownloadRegistry::is_running(std::string_view pipeline_id) const { return running_.contains(pipeline_id); }

bool DownloadRegistry::is_current(std::string_view pipeline_id, std::uint64_t download_id) const {
    auto it = running_.find(pipeline_id);
    return it != running_.end() && it->second.id == download_id;
}

asio::awaitable<void> start_model_download(DownloadRegistry& downloads, const JobSender& jobs, std::string pipeline_id,
                                           std::string model_name, std::optional<std::string> command_id,
                                           control::SharedControlClient control) {
    // The registry entry is made before the job is queued, so no event of this download can arrive
    // ahead of its id, and is_running holds while the send waits for room.
    ReconcileJob queued{job::Download{downloads.start(std::move(pipeline_id), std::move(model_name),
                                                      std::move(command_id), std::move(control))}};
    auto sending = jobs.send(std::move(queued));
    co_await std::move(sending);
}

Result<std::string> model_download_url(const control::ControlClient& client, std::string_view pipeline_id) {
    // The device id is part of the path, so a client without an identity has no URL to build.
    if (!client.identity()) return fail(CoreError::not_onboarded());
    return fmt::format("{}/models/{}/download/{}/agent", client.base_url(), control::percent_encode(pipeline_id),
                       control::percent_encode(client.identity()->device_id));
}

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The control plane answers a refused download with its own status; the body is not read
// here (the transfer is streamed), so the error carries the status alone.
std::optional<CoreError> refuse_unless_success(const http::StreamedResponse& reply) {
    if (reply.status() >= 200 && reply.status() < 300) return std::nullopt;
    return CoreError::control_api(static_cast<std::uint16_t>(reply.status()), std::string());
}

// Takes the task by reference, so the caller must keep it alive until this coroutine ends;
// download_model does so by holding it in its own frame and awaiting the result.
asio::awaitable<Status> fetch_model(const ModelDownloadTask& task, std::shared_ptr<artifacts::ProgressChannel> progress) {
    const DownloadJob& job = task.job;
    if (!job.control) co_return fail(CoreError::not_onboarded());
    auto url = model_download_url(*job.control, job.pipeline_id);
    if (!url) co_return fail(std::move(url.error()));
    http::Request request("GET", std::move(*url));
    if (auto authorized = control::authorize_request(*job.control, request); !authorized) {
        co_return fail(std::move(authorized.error()));
    }
    artifacts::DownloadOptions options;
    options.progress = artifacts::offer_to(std::move(progress));
    // This is the handle that the registry holds a copy of, which is how a cancel there reaches
    // the transfer.
    options.cancel = job.cancel;
    options.check_status = refuse_unless_success;
    auto downloading = artifacts::download_to_file(job.control->http(), task.pool, std::move(request), task.dest,
                                               std::move(options));
    co_return co_await std::move(downloading);
}

}  // namespace

// Ends with ModelInstalled or DownloadEnded, sent as outcomes and not as droppable progress. The
// task is taken by value because the references below point into it across every suspension.
asio::awaitable<void> download_model(ModelDownloadTask task) {
    const DownloadJob& job = task.job;
    if (desired::is_installed_model_file(task.dest, job.expected_size)) {
        log::info(kReconcilerTarget, "model already on disk, reusing", {log::field("model_name", job.model_name)});
        send_event(task.events, event::ModelInstalled{job.pipeline_id, job.command_id, job.download_id});
        co_return;
    }

    auto executor = co_await asio::this_coro::executor;
    auto progress = std::make_shared<artifacts::ProgressChannel>(executor, kProgressChannelCapacity);
    // Room for one signal lets the forwarder report its end before anyone is receiving; with no
    // buffer that try_send would fail and the join below would wait forever.
    auto forwarded = std::make_shared<DoneChannel>(executor, 1);
    asio::co_spawn(executor, forward_progress(job.pipeline_id, job.download_id, progress, task.events),
                   [forwarded](std::exception_ptr) { forwarded->try_send(boost::system::error_code{}); });

    auto fetching = fetch_model(task, progress);
    Status result = co_await std::move(fetching);

    // The end marker queues behind the last record, so every record is forwarded before the
    // final event goes out.
    auto marking = progress->async_send(asio::error::eof, artifacts::DownloadProgress{}, asio::as_tuple(asio::use_awaitable));
    // This may wait for room behind unread records; the forwarder is still draining them, so it
    // must not be joined before the marker is queued.
    co_await std::move(marking);
    auto joining = forwarded->async_receive(asio::as_tuple(asio::use_awaitable));
    co_await std::move(joining);
    progress->close();

    if (result) {
        send_event(task.events, event::ModelInstalled{job.pipeline_id, job.command_id, job.download_id});
    } else {
        // A cancelled download is reported through the same event as a failed one, told apart by
        // this flag.
        const bool cancelled = result.error().kind() == ErrorKind::Cancelled;
        send_event(task.events,
                   event::DownloadEnded{job.pipeline_id, result.error().text(), job.command_id, cancelled, job.download_id});
    }
}

// Lists pipelines whose model is not installed, has an acceptable file name and is not being
// downloaded already. The pairs are copies, so the registry may change while the caller walks
// them.
std::vector<std::pair<std::string, std::string>> interrupted_downloads(const desired::DesiredState& desired,
                                                                       const DownloadRegistry& downloads) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : desired.pipelines) {
        const std::string& id = entry.pipeline.pipeline_id();
        const std::string& model = entry.pipeline.model_name();
        if (entry.installed || !desired::is_safe_model_name(model) || downloads.is_running(id)) continue;
        out.emplace_back(id, model);
    }
    return out;
}

// Reads one decimal time per line, ignoring surrounding whitespace, and skips blank or malformed
// lines without giving up on the rest: "17\nx\n42" yields 17 and 42.
std::vector<std::uint64_t> parse_resume_marker(std::string_view text) {
    std::vector<std::uint64_t> times;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (line.empty()) continue;
        std::uint64_t value = 0;
        bool ok = true;
        for (const char c : line) {
            // The division tests for overflow before it happens: after 1844674407370955161 a digit
            // 5 still fits, giving UINT64_MAX, while a 6 rejects the line.
            if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
                ok = false;
                break;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (ok) times.push_back(value);
    }
    return times;
}

std::string write_resume_marker(const std::vector<std::uint64_t>& times) {
    std::string text;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (i > 0) text += '\n';
        text += std::to_string(times[i]);
    }
    return text;
}

// Keeps the times less than 600 seconds old: with now at 1000, 401 stays and 400 goes.
std::vector<std::uint64_t> recent_resumes(const std::vector<std::uint64_t>& times, std::uint64_t now) {
    std::vector<std::uint64_t> recent;
    for (const std::uint64_t t : times) {
        // The first test also protects the unsigned subtraction, which would wrap for a time later
        // than now, as after the clock was set back.
        if (t <= now && now - t < 600) recent.push_back(t);
    }
    return recent;
}

namespace {

// A file that cannot be opened reads as empty text, which parses to no earlier restarts.
std::string read_marker_text(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

std::uint64_t unix_seconds(Clock::WallTime wall) {
    const auto since = wall.time_since_epoch();
    // A time before the epoch becomes 0, since the cast to unsigned would turn it into a huge
    // number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// Returns a hold-back when the restarts must wait, and none when they were queued or there was
// nothing to do. Without crash_guard the marker neither delays the restarts nor gets a new time.
asio::awaitable<std::optional<ResumeHoldBack>> resume_interrupted_downloads(ResumeContext context, bool crash_guard) {
    const auto pending = interrupted_downloads(context.desired, context.downloads);
    if (pending.empty() || !context.has_session || context.device_unknown) co_return std::nullopt;

    const fs::path marker = downloads_resumed_marker_path(context.root);
    const std::uint64_t now = unix_seconds(context.clock.wall_now());
    const auto recent = recent_resumes(parse_resume_marker(read_marker_text(marker)), now);

    if (crash_guard && recent.size() >= 3) {
        std::uint64_t oldest = recent.front();
        for (const auto t : recent) oldest = std::min(oldest, t);
        // Waits until the oldest counted restart leaves the window. With now at 1000 and restarts
        // at 500, 700 and 900 the wait is 100; at 1100 two are left and restarting is allowed. The
        // filter keeps now - oldest below 600, so this cannot underflow.
        const std::uint64_t wait = 600 - (now - oldest);
        log::info(kModelDownloadsTarget, "interrupted downloads held back after repeated crashes; restarting them later",
                  {log::field("count", pending.size()), log::field("wait_secs", wait)});
        co_return ResumeHoldBack{context.clock.now() + std::chrono::seconds(wait), now + wait};
    }

    // The time is recorded before any download is queued, so a crash during them counts. Starting
    // from the filtered list drops expired times, and at most three are ever written here.
    if (crash_guard) {
        auto times = recent;
        times.push_back(now);
        // Written whole through the atomic writer, so a crash mid-write cannot lose the
        // times that the crash guard counts.
        if (auto written = save_file_atomic(marker, write_resume_marker(times), AtomicWriteFlags{.durable = false});
            !written) {
            // A failed write is only logged; the downloads still restart, but this attempt will
            // not be counted.
            log::warn(kModelDownloadsTarget, "download resume marker not written",
                      {log::field("error", written.error().text())});
        }
    }

    for (const auto& [pipeline_id, model_name] : pending) {
        log::info(kModelDownloadsTarget, fmt::format("restarting interrupted download: {}", model_name));
        auto starting = start_model_download(context.downloads, context.jobs, pipeline_id, model_name, std::nullopt,
                                             context.control);
        co_await std::move(starting);
    }
    co_return std::nullopt;
}

// On a terminal this redraws a single line, with the carriage return going back to its start and
// the last escape erasing leftovers of a longer one. Elsewhere it logs at 0, 25, 50, 75 and 100
// percent.
void print_download_progress(ProgressLine& progress, std::string_view label, std::uint8_t percent) {
    if (system::stdout_is_terminal()) {
        std::lock_guard lock(progress.mutex);
        const std::string line = fmt::format(
            "\r\x1b[32m INFO\x1b[0m \x1b[2mqelt_core::daemon\x1b[0m\x1b[2m:\x1b[0m downloading {}: {}%\x1b[K", label,
            static_cast<unsigned>(percent));
        std::fwrite(line.data(), 1, line.size(), stdout);
        if (percent >= 100) {
            // The finished line gets its newline here, so open is cleared and finish_progress_line
            // will not add a second one.
            std::fputc('\n', stdout);
            progress.open = false;
        } else {
            progress.open = true;
        }
        std::fflush(stdout);
        return;
    }
    if (percent % 25 == 0 && percent <= 100) {
        log::info(kModelDownloadsTarget, fmt::format("downloading {}: {}%", label, static_cast<unsigned>(percent)));
    }
}

// Ends a half-drawn progress line so that later output starts on a fresh one, and tells whether
// there was one. Clearing the flag under the lock makes a repeated call do nothing.
bool finish_progress_line(ProgressLine& progress) {
    std::lock_guard lock(progress.mutex);
    if (!std::exchange(progress.open, false)) return false;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return true;
}

}  // namespace qelt_core::reconciler
