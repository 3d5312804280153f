/*
 * Turns a stream of per-input classifications into log summaries and finished detections. The two
 * are independent: the summary keeps the best score of a window on the steady clock, while the
 * tracker follows one label at a time on the wall clock, whose times go into the result. A
 * detection opens when a label reaches the threshold, grows while that label stays on top, and is
 * published or dropped when it closes. The caller must also close the tracker when its worker
 * ends, or the detection in progress is lost.
 */
#include "engines/classifier/detection.hpp"

#include <cmath>
#include <limits>

#include "foundation/log.hpp"
#include "foundation/time_text.hpp"

namespace qelt_core::engines::classifier {
namespace {

constexpr auto kSummaryWindow = std::chrono::seconds(30);

double seconds_between(WallTime from, WallTime to) {
    const double s = std::chrono::duration<double>(to - from).count();
    // The wall clock can be set back between two readings; a negative span then counts as zero.
    return s < 0 ? 0.0 : s;
}

}  // namespace

void log_live_started(const DetectionTracker& tracker, std::string_view source_word) {
    const std::string message = "live classification started (" + std::string(source_word) + ")";
    log::info(kLiveTarget, message,
              {log::field("model", tracker.model_id), log::field("threshold", tracker.threshold),
               log::field("min_duration_s", tracker.min_duration_s), log::field("min_interval_s", tracker.min_interval_s)});
}

void classify_report(WindowSummary& summary, const std::string& label, float score, float threshold, MonoTime now) {
    log::debug(kLiveTarget, "classified", {log::field("label", label), log::field("score", score)});
    ++summary.classified;
    // The missing label marks a fresh window, so the first classification is taken even with a
    // score of 0.
    if (!summary.best_label || score > summary.best_score) {
        summary.best_label = label;
        summary.best_score = score;
    }
    // The time is checked only when a classification arrives. With inputs at 29 s and 31 s, the
    // second is still counted in the old window, triggers the summary, and the new window starts
    // at 31 s.
    if (now - summary.window_start < kSummaryWindow) return;
    const std::string best_label = summary.best_label.value_or("");
    const float best_score = summary.best_label ? summary.best_score : 0.0f;
    log::info(kLiveTarget, "live classification: best score in the last 30s",
              {log::field("classified", summary.classified), log::field("best_score", best_score),
               log::field("threshold", threshold)});
    log::debug(kLiveTarget, "live classification: best match",
               {log::field("best_label", best_label), log::field("best_score", best_score)});
    summary = WindowSummary{std::nullopt, 0.0f, now, 0};
}

std::optional<transport::ModelResult> track_detection(DetectionTracker& tracker, const std::string& label, float score,
                                                      WallTime now) {
    // A score equal to the threshold still counts as a detection.
    if (score < tracker.threshold) return close_detection(tracker, now);
    if (tracker.current && tracker.current->label == label) {
        if (score > tracker.current->peak) tracker.current->peak = score;
        tracker.current->last_seen = now;
        return std::nullopt;
    }
    // The old detection must be closed before the new one is stored, because closing reads and
    // empties the same field.
    auto ended = close_detection(tracker, now);
    tracker.current = Detection{label, now, now, score};
    return ended;
}

std::optional<transport::ModelResult> close_detection(DetectionTracker& tracker, WallTime now) {
    if (!tracker.current) return std::nullopt;
    const Detection detection = std::move(*tracker.current);
    tracker.current.reset();
    const double duration = seconds_between(detection.first_seen, detection.last_seen);
    const double since = tracker.last_published ? seconds_between(*tracker.last_published, now)
                                                : std::numeric_limits<double>::infinity();
    // The length runs from first to last sighting, so a label seen once lasts 0 s and fails the
    // default minimum of 1 s. With a minimum interval of 5 s, a detection seen from 10.0 to 11.2 s
    // and closed at 11.5 s is long enough, but is dropped if the last one was published at 10.0 s.
    // A dropped detection leaves the publishing time unchanged.
    if (tracker.min_duration_s > duration || tracker.min_interval_s > since) return std::nullopt;
    tracker.last_published = now;
    return detection_result(tracker, detection);
}

transport::ModelResult detection_result(const DetectionTracker& tracker, const Detection& detection) {
    transport::ModelResult r;
    r.model_id = tracker.model_id;
    r.model_type = "classification";
    r.sub_model_type = tracker.task;
    r.model_output_type = "text";
    r.model_output = detection.label;
    // Rounds to four decimals: a peak of 0.87654 becomes 0.8765. The duration below is rounded to
    // two.
    r.model_output_confidence = std::round(detection.peak * 10000.0f) / 10000.0f;
    // A time that cannot be formatted becomes an empty string and does not hold back the result.
    r.model_output_start_time = format_rfc3339_utc(detection.first_seen).value_or("");
    r.model_output_end_time = format_rfc3339_utc(detection.last_seen).value_or("");
    const double duration = seconds_between(detection.first_seen, detection.last_seen);
    r.model_output_duration = std::round(duration * 100.0) / 100.0;
    r.model_output_metadata = json::Value(json::Object{{"source", json::Value(tracker.source)}});
    return r;
}

}  // namespace qelt_core::engines::classifier
