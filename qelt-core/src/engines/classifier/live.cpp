/*
 * Classifies live camera frames or microphone audio on a detached thread and publishes the
 * detections found. start_live_worker builds a Worker, starts its thread and waits on a
 * StartChannel until the device is open, the start has failed or the wait runs out. The capture
 * loop then classifies, and report feeds the best score to the summary and the tracker, which the
 * worker's thread alone uses once it runs. The stop flag, the finished flag and the channel are
 * shared between threads; the loops check the stop flag once per turn.
 */
#include "engines/classifier/live.hpp"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engines/classifier/classify.hpp"
#include "engines/classifier/detection.hpp"
#include "foundation/log.hpp"
#include "system/thread_name.hpp"

namespace qelt_core::engines::classifier {
namespace {

using Clock = std::chrono::steady_clock;

// Wall time stamps the detections. Pacing uses the steady Clock, which does not jump when the
// system time is changed.
WallTime wall_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The start-up report: Started, or the text of the error that ended the worker. Only the
// first report counts; the starter reads at most one.
struct StartChannel {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::optional<std::string>> report;  // set: started (nullopt) or failed (text)
    // Lets the starter stop waiting once the thread is over, whatever was reported.
    bool ended = false;

    void send(std::optional<std::string> failure) {
        std::lock_guard hold(lock);
        // run sends every failure, even one long after the start. Keeping the first report stops
        // such a late failure from replacing "started".
        if (!report) report = std::move(failure);
        changed.notify_all();
    }
    void end() {
        std::lock_guard hold(lock);
        ended = true;
        changed.notify_all();
    }
};

struct Worker {
    std::string pipeline_id;
    std::string model_id;
    std::shared_ptr<const ClassifierModel> classifier;
    DetectionSender detections;
    CaptureDevices devices;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<StartChannel> channel;
    DetectionTracker tracker;
    WindowSummary summary;

    void report(const ClassScore& best) {
        classify_report(summary, best.label, best.score, tracker.threshold, Clock::now());
        // Gives a value when a detection is complete, so most scores need not lead to a message.
        if (auto done = track_detection(tracker, best.label, best.score, wall_now())) {
            classifier_result_publish(pipeline_id, detections, std::move(*done));
        }
    }

    Status run_camera() {
        auto camera = devices.open_camera(0);
        if (!camera) return fail(std::move(camera.error()));
        // Logged before the starter is released, so that the line precedes what it does next.
        log_live_started(tracker, "camera");
        channel->send(std::nullopt);
        // Due at once, so the first frame is classified without a delay.
        auto due = Clock::now();
        while (!stop->load()) {
            // Frames that arrive early are taken from the camera and discarded, so they are not
            // classified late.
            if (Clock::now() < due) {
                if (auto skipped = (*camera)->skip_frame(); !skipped) return skipped;
                continue;
            }
            // Counted from now, not from the previous due time, so delays do not pile up. If
            // classifying takes 250 ms, the next frame is due immediately, but no burst follows to
            // make up for missed ones.
            due = Clock::now() + kFrameInterval;
            auto frame = (*camera)->frame_rgb();
            if (!frame) return fail(std::move(frame.error()));
            auto best = classify_frame(*classifier, *frame);
            if (!best) return fail(std::move(best.error()));
            if (*best) report(**best);
        }
        return {};
    }

    Status run_microphone() {
        if (!classifier->settings.audio) return fail(CoreError::unsupported("manifest has no audio prep"));
        const AudioPrep& prep = *classifier->settings.audio;
        const std::uint64_t n = element_count(classifier->model->input_spec());
        // Past this check the hop lies between 1 and n, which keeps the window arithmetic below in
        // range.
        if (n == 0) return fail(CoreError::message("the model's input holds no samples"));
        const std::uint64_t h = audio_hop_samples(prep.sample_rate, prep.hop_seconds, n);
        auto microphone = devices.open_microphone("default", prep.sample_rate);
        if (!microphone) return fail(std::move(microphone.error()));
        // Logged before the starter is released, so that the line precedes what it does next.
        log_live_started(tracker, "microphone");
        channel->send(std::nullopt);
        // The window starts as silence. With n = 15600 and h = 7680, the first turn classifies
        // 7920 zeros followed by 7680 samples; from the third turn on it is all captured sound.
        std::vector<float> window(n, 0.0f);
        std::vector<float> hop(h, 0.0f);
        while (!stop->load()) {
            if (auto read = (*microphone)->read(hop); !read) return read;
            // Drops the oldest h samples and moves the rest to the front, then puts the new hop at
            // the end. The ranges may overlap, which std::copy allows here because it writes ahead
            // of where it reads.
            std::copy(window.begin() + std::ptrdiff_t(h), window.end(), window.begin());
            std::copy(hop.begin(), hop.end(), window.end() - std::ptrdiff_t(h));
            auto best = classify_window(*classifier, window);
            if (!best) return fail(std::move(best.error()));
            if (*best) report(**best);
        }
        return {};
    }

    void run() {
        summary.window_start = Clock::now();
        const bool camera = classifier->settings.input == InputKind::Image;
        const Status ran = camera ? run_camera() : run_microphone();
        // Reaches the starter if the device was not opened; after a "started" report it changes
        // nothing, and the log line below tells of the failure.
        if (!ran) channel->send(ran.error().text());
        // A detection still open is closed and published even when the loop ended with an error.
        if (auto last = close_detection(tracker, wall_now())) {
            classifier_result_publish(pipeline_id, detections, std::move(*last));
        }
        if (!ran) {
            log::warn(kLiveTarget, "live classification ended",
                      {log::field("pipeline_id", pipeline_id), log::field("error", ran.error().text())});
        } else {
            log::info(kLiveTarget, "live classification stopped", {log::field("pipeline_id", pipeline_id)});
        }
    }
};

}  // namespace

void classifier_result_publish(const std::string& pipeline_id, const DetectionSender& sender,
                               transport::ModelResult result) {
    if (sender && sender(DetectionMessage{pipeline_id, std::move(result)})) return;
    log::warn(kLiveTarget, "classifier result dropped (publisher busy)");
}

std::uint64_t audio_hop_samples(std::uint32_t sample_rate, float hop_seconds, std::uint64_t window) {
    if (window == 0) return 0;
    const float product = std::round(float(sample_rate) * hop_seconds);
    std::uint64_t hop = 0;
    // Converting a float that does not fit the integer is undefined, so such values are caught
    // first. The large constant rounds to 2^64 as a float, and every float below it fits.
    if (std::isnan(product) || product <= 0.0f) hop = 0;
    else if (product >= 18446744073709551615.0f) hop = std::numeric_limits<std::uint64_t>::max();
    else hop = std::uint64_t(product);
    // 16000 Hz x 0.48 s gives 7680; a window of 4000 cuts that to 4000. A NaN, zero or negative
    // hop becomes 1, so the window still moves.
    return std::clamp<std::uint64_t>(hop, 1, window);
}

LiveWorkerHandle& LiveWorkerHandle::operator=(LiveWorkerHandle&& other) noexcept {
    if (this != &other) {
        // The worker held so far must be told to stop before its flag is replaced, or nothing
        // could stop it any more. A defaulted assignment would skip this.
        release();
        stop_ = std::move(other.stop_);
        finished_ = std::move(other.finished_);
    }
    return *this;
}

Result<LiveWorkerHandle> start_live_worker(LiveWorkerStart start) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto channel = std::make_shared<StartChannel>();
    const bool camera = start.classifier->settings.input == InputKind::Image;
    auto worker = std::make_shared<Worker>(Worker{
        start.pipeline_id, start.model_id, start.classifier, std::move(start.detections), std::move(start.devices), stop,
        channel,
        DetectionTracker{start.model_id, camera ? "image_classification" : "audio_classification",
                         camera ? "live_camera" : "live_audio", camera ? 0.6f : 0.3f, 1.0, 0.5, {}, {}},
        WindowSummary{}});
    const std::string thread_name = "classify-" + start.model_id;
    try {
        // The thread is detached and may outlive this call and the handle, so it shares ownership
        // of all it uses.
        std::thread thread([worker, finished, channel, thread_name]() mutable {
            system::name_current_thread(thread_name);
            worker->run();
            worker.reset();  // the classifier and the sender go before the thread is counted as ended
            channel->end();
            finished->store(true);
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return fail(CoreError::message(std::string("start capture thread: ") + e.what()));
    }
    std::unique_lock hold(channel->lock);
    // The condition is tested before waiting, so a report sent earlier is not missed.
    channel->changed.wait_for(hold, start.start_wait, [&] { return channel->report.has_value() || channel->ended; });
    // The inner value is set for a failure alone; both "started" and a wait that ran out go on to
    // return the handle.
    if (channel->report && *channel->report) return fail(CoreError::message(**channel->report));
    return LiveWorkerHandle(stop, finished);
}

}  // namespace qelt_core::engines::classifier
