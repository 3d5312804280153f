#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engines/classifier/capture.hpp"
#include "engines/classifier/classifier_model.hpp"
#include "transport/messages.hpp"

// The live classification worker: one thread per active classifier pipeline that captures
// from the camera or the microphone, classifies, and hands finished detections on.
namespace qelt_core::engines::classifier {

// One finished detection for the bus.
struct DetectionMessage {
    std::string pipeline_id;
    transport::ModelResult result;
};

// Offers a detection to the daemon without waiting; false when the channel is full or closed.
// Called from worker threads.
using DetectionSender = std::function<bool(DetectionMessage)>;

// Sends the detection, or drops it with the warning "classifier result dropped (publisher busy)".
void classifier_result_publish(const std::string& pipeline_id, const DetectionSender& sender,
                               transport::ModelResult result);

// The camera frame pace and the audio hop of a worker.
inline constexpr auto kFrameInterval = std::chrono::milliseconds(100);

// Samples between two classifications: sample_rate × hop_seconds in 32-bit floats, rounded
// half away from zero, clamped to 1 … window (0 for an empty window).
std::uint64_t audio_hop_samples(std::uint32_t sample_rate, float hop_seconds, std::uint64_t window);

// The engine's hold on a worker. Releasing it sets the worker's stop flag; the thread is
// never joined and ends by itself at its next turn.
class LiveWorkerHandle {
public:
    LiveWorkerHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> finished)
        : stop_(std::move(stop)), finished_(std::move(finished)) {}
    LiveWorkerHandle(LiveWorkerHandle&&) noexcept = default;
    LiveWorkerHandle& operator=(LiveWorkerHandle&& other) noexcept;
    LiveWorkerHandle(const LiveWorkerHandle&) = delete;
    LiveWorkerHandle& operator=(const LiveWorkerHandle&) = delete;
    ~LiveWorkerHandle() { release(); }

    // Whether the worker's thread has ended; never blocks.
    bool finished() const { return finished_ && finished_->load(); }

private:
    void release() {
        if (stop_) stop_->store(true);
    }
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

struct LiveWorkerStart {
    std::string pipeline_id;
    std::string model_id;
    std::shared_ptr<const ClassifierModel> classifier;
    DetectionSender detections;
    CaptureDevices devices;
    std::chrono::milliseconds start_wait = std::chrono::seconds(10);
};

// Starts the worker thread "classify-{model id}" and waits up to start_wait for it to open
// its device: its start failure is the error; a worker still opening after that counts as
// started. Blocks the caller: run it on the blocking pool.
Result<LiveWorkerHandle> start_live_worker(LiveWorkerStart start);

}  // namespace qelt_core::engines::classifier
