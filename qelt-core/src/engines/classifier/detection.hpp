#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/messages.hpp"

// The reports of a live worker: the 30 s best-score summaries in the log, and detections,
// one label that stayed on top at or above a threshold for long enough, as ModelResults.
namespace qelt_core::engines::classifier {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kLiveTarget = "qelt_core::engines::classifier::live";

struct Detection {
    std::string label;
    WallTime first_seen;
    WallTime last_seen;
    float peak = 0;
};

struct DetectionTracker {
    std::string model_id;
    std::string task;    // "image_classification" or "audio_classification"
    std::string source;  // "live_camera" or "live_audio"
    float threshold = 0;
    double min_duration_s = 1.0;
    double min_interval_s = 0.5;
    std::optional<Detection> current;
    std::optional<WallTime> last_published;
};

struct WindowSummary {
    std::optional<std::string> best_label;
    float best_score = 0;
    MonoTime window_start;
    std::uint32_t classified = 0;
};

// Info "live classification started ({})" with the source word ("camera", "microphone").
void log_live_started(const DetectionTracker& tracker, std::string_view source_word);

// Counts one classification and keeps the window's best; at the first classification 30 s
// or more after the window started, logs the summary and starts a new window.
void classify_report(WindowSummary& summary, const std::string& label, float score, float threshold, MonoTime now);

// Follows the top label; gives the detection that this classification ended, when it was
// long enough and far enough from the last published one.
std::optional<transport::ModelResult> track_detection(DetectionTracker& tracker, const std::string& label, float score,
                                                      WallTime now);

// Ends the detection in progress (the worker's end, a low score, another label).
std::optional<transport::ModelResult> close_detection(DetectionTracker& tracker, WallTime now);

// The result record of a finished detection.
transport::ModelResult detection_result(const DetectionTracker& tracker, const Detection& detection);

}  // namespace qelt_core::engines::classifier
