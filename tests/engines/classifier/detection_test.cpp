/*
 * Tests the rules that turn a stream of labels and scores into published detections, with no
 * camera, model or waiting: the time of each step is passed in as an argument. A DetectionTracker
 * carries the detection in progress and what is needed to space out publications, so steps must be
 * fed in order to the same tracker. A result comes back from the call that ends a detection, and
 * run() pairs it with the index of that step. The last test covers the periodic summary in the
 * log, which keeps its own state in a WindowSummary.
 */
#include <gtest/gtest.h>

#include "engines/classifier/detection.hpp"
#include "support/log_capture.hpp"
#include "transport/messages.hpp"

namespace {

using namespace qelt_core::engines::classifier;
using namespace std::chrono_literals;

// Steps are offsets from this moment; it is the start time in the payload expected below.
const WallTime kStart{std::chrono::seconds(1'700'000'000)};

// Needs a score of 0.6, a length of 1.0 s and 0.5 s between publications.
DetectionTracker camera_tracker() {
    return DetectionTracker{"birds", "image_classification", "live_camera", 0.6f, 1.0, 0.5, {}, {}};
}

// Differs from the camera in its lower threshold of 0.3; length and interval are the same.
DetectionTracker audio_tracker() {
    return DetectionTracker{"yamnet", "audio_classification", "live_audio", 0.3f, 1.0, 0.5, {}, {}};
}

// One classified frame or window; `at` counts from kStart.
struct Step {
    std::chrono::milliseconds at;
    const char* label;
    float score;
};

// Feeds the timeline and returns every published result with the step that gave it.
std::vector<std::pair<std::size_t, qelt_core::transport::ModelResult>> run(DetectionTracker& tracker,
                                                                          const std::vector<Step>& steps) {
    std::vector<std::pair<std::size_t, qelt_core::transport::ModelResult>> out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (auto r = track_detection(tracker, steps[i].label, steps[i].score, kStart + steps[i].at)) out.emplace_back(i, *r);
    }
    return out;
}

// The last frame is at from + every * (count - 1), so 11 frames 100 ms apart span exactly 1.0 s
// and 10 frames span 0.9 s.
std::vector<Step> frames(const char* label, float score, int count, std::chrono::milliseconds every,
                         std::chrono::milliseconds from = 0ms) {
    std::vector<Step> out;
    for (int i = 0; i < count; ++i) out.push_back({from + every * i, label, score});
    return out;
}

TEST(ClassifierDetections, CameraLabelHeldForASecondIsPublishedWhenItDrops) {
    DetectionTracker tracker = camera_tracker();
    auto steps = frames("robin", 0.7f, 11, 100ms);  // 1.0 s from first to last
    steps.push_back({1100ms, "robin", 0.5f});
    const auto published = run(tracker, steps);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, 11u);
    const auto& r = published[0].second;
    // The end time and the duration of 1.0 s go by the last frame that held the threshold, at 1.0
    // s, not by the drop at 1.1 s that closed the detection.
    EXPECT_EQ(qelt_core::transport::bus_payload(r),
              R"({"model_id":"birds","model_type":"classification","sub_model_type":"image_classification",)"
              R"("model_output_type":"text","model_output":"robin","model_output_confidence":0.7,)"
              R"("model_output_start_time":"2023-11-14T22:13:20Z","model_output_end_time":"2023-11-14T22:13:21Z",)"
              R"("model_output_duration":1.0,"model_output_metadata":{"source":"live_camera"}})");
}

TEST(ClassifierDetections, Timelines) {
    struct Case {
        const char* name;
        DetectionTracker tracker;
        std::vector<Step> steps;
        std::vector<std::size_t> published_at;
    };
    auto short_run = frames("robin", 0.9f, 10, 100ms);  // 0.9 s
    short_run.push_back({1000ms, "robin", 0.1f});
    auto four_windows = frames("dog", 0.4f, 4, 480ms);  // 1.44 s
    four_windows.push_back({1920ms, "dog", 0.2f});
    auto three_windows = frames("dog", 0.4f, 3, 480ms);  // 0.96 s
    three_windows.push_back({1440ms, "dog", 0.2f});
    // With a short minimum duration, a detection closed 0.4 s after the last published one
    // is dropped; the next one counts from that publication still.
    DetectionTracker quick = camera_tracker();
    // b lasts 0.3 s, from 1.1 s to 1.4 s. Under the usual minimum of 1.0 s it would be dropped for
    // its length and the interval rule would go untested.
    quick.min_duration_s = 0.1;
    auto close_together = frames("a", 0.8f, 11, 100ms);
    auto b_frames = frames("b", 0.8f, 4, 100ms, 1100ms);  // closes a at 1.1 s
    auto c_frames = frames("c", 0.8f, 6, 100ms, 1600ms);
    close_together.insert(close_together.end(), b_frames.begin(), b_frames.end());
    close_together.push_back({1500ms, "b", 0.1f});  // closes b at 1.5 s: 0.4 s after a
    close_together.insert(close_together.end(), c_frames.begin(), c_frames.end());
    // Step 22 closes c at 2.2 s, which is 1.1 s after a was published, so c goes out.
    close_together.push_back({2200ms, "c", 0.1f});
    auto switch_label = frames("a", 0.8f, 11, 100ms);
    auto b_run = frames("b", 0.8f, 11, 100ms, 1100ms);
    switch_label.insert(switch_label.end(), b_run.begin(), b_run.end());
    // a is closed by the first frame of b, step 11; b is closed by this one, step 22.
    switch_label.push_back({3000ms, "b", 0.0f});
    auto at_threshold = frames("x", 0.6f, 11, 100ms);
    at_threshold.push_back({1100ms, "x", 0.59f});
    const Case cases[] = {
        {"0.9 s is too short", camera_tracker(), short_run, {}},
        {"four audio windows", audio_tracker(), four_windows, {4}},
        {"three audio windows", audio_tracker(), three_windows, {}},
        {"closes 0.4 s apart", quick, close_together, {11, 22}},
        {"another label ends the first", camera_tracker(), switch_label, {11, 22}},
        {"a score equal to the threshold holds", camera_tracker(), at_threshold, {11}},
    };
    // A copy for each case, because run() changes the tracker and the table is const.
    for (Case c : cases) {
        std::vector<std::size_t> at;
        for (const auto& [i, r] : run(c.tracker, c.steps)) at.push_back(i);
        EXPECT_EQ(at, c.published_at) << c.name;
    }
}

TEST(ClassifierDetections, CloseAtTheEndAndRounding) {
    DetectionTracker tracker = camera_tracker();
    // With no detection in progress there is nothing to close.
    EXPECT_FALSE(close_detection(tracker, kStart));
    EXPECT_FALSE(track_detection(tracker, "owl", 0.87654f, kStart));
    // The lower score does not replace the best one, but it still holds the threshold and moves
    // the end of the detection to 1.2345 s.
    EXPECT_FALSE(track_detection(tracker, "owl", 0.7f, kStart + 1234500us));
    auto closed = close_detection(tracker, kStart + 2s);
    ASSERT_TRUE(closed);
    EXPECT_FLOAT_EQ(closed->model_output_confidence, 0.8765f);
    // The span of 1.2345 s is cut to two decimals, while the end time below keeps its full
    // precision. The closing time of 2 s plays no part in either.
    EXPECT_DOUBLE_EQ(closed->model_output_duration, 1.23);
    EXPECT_EQ(closed->model_output_end_time, "2023-11-14T22:13:21.2345Z");
    EXPECT_FALSE(tracker.current);

    // A clock that stepped back: negative spans count as 0, so the interval rule drops it.
    EXPECT_FALSE(track_detection(tracker, "owl", 0.9f, kStart));
    EXPECT_FALSE(track_detection(tracker, "owl", 0.9f, kStart + 1500ms));
    // The detection is long enough at 1.5 s, but the last publication was at 2 s. The gap of -0.4
    // s counts as 0, which is less than the 0.5 s required.
    EXPECT_FALSE(close_detection(tracker, kStart + 1600ms));
}

TEST(ClassifierDetections, SummaryEveryThirtySeconds) {
    qelt_test::LogCapture logs("qelt_core::engines::classifier::live=debug");
    const MonoTime t0{};
    WindowSummary summary{std::nullopt, 0, t0, 0};
    classify_report(summary, "a", 0.2f, 0.6f, t0 + 1s);
    classify_report(summary, "b", 0.5f, 0.6f, t0 + 10s);
    classify_report(summary, "c", 0.5f, 0.6f, t0 + 29s);  // not higher than b
    EXPECT_TRUE(logs.with_message("live classification: best score in the last 30s").empty());
    // The call that reaches 30 s still belongs to the old window: d is counted, which makes 4, and
    // then the summary is written.
    classify_report(summary, "d", 0.1f, 0.6f, t0 + 30s);
    const auto summaries = logs.with_message("live classification: best score in the last 30s");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].field("classified"), "4");
    EXPECT_EQ(summaries[0].field("best_score"), "0.5");
    EXPECT_EQ(summaries[0].field("threshold"), "0.6");
    const auto best = logs.with_message("live classification: best match");
    ASSERT_EQ(best.size(), 1u);
    // The best match is reported although its 0.5 never reached the threshold of 0.6; on the tie
    // with c the earlier label stays.
    EXPECT_EQ(best[0].field("best_label"), "b");
    EXPECT_EQ(summary.classified, 0u);
    // The new window starts at the time of the call that reported, with its count back at 0.
    EXPECT_EQ(summary.window_start, t0 + 30s);
    EXPECT_EQ(logs.with_message("classified").size(), 4u);
}

}  // namespace
