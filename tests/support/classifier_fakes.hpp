/*
 * Stands in for the classifier's outside world in tests: the LiteRT download, the receiver of
 * detections and the capture devices. Each fake shares its state with the test through a
 * shared_ptr, so the test can change behaviour and read counters while workers run on other
 * threads, and the state lives as long as any holder. Fields meant to change during a run are
 * atomic or guarded by a mutex, while the plain ones are to be set before the work starts. Tests
 * then poll the counters with eventually.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "engines/build_fetch.hpp"
#include "engines/classifier/capture.hpp"
#include "engines/classifier/live.hpp"
#include "support/env_guard.hpp"
#include "support/fake_litert.hpp"
#include "support/temp_dir.hpp"

namespace classifier_test {

namespace fs = std::filesystem;
using namespace qelt_core::engines::classifier;

// Records the LiteRT fetches; a fetch fails with the given error when one is set.
struct FetchLog {
    std::atomic<int> calls{0};
    // Read without a lock, so set it before a fetch can run.
    std::optional<qelt_core::CoreError> failure;
};

inline qelt_core::engines::BuildFetcher recording_fetcher(std::shared_ptr<FetchLog> log) {
    // The coroutine reaches the log through this object, so the fetcher must outlive each fetch it
    // started.
    struct Fetch {
        std::shared_ptr<FetchLog> log;
        boost::asio::awaitable<qelt_core::Status> operator()(qelt_core::transport::http::Client, std::string,
                                                             fs::path dest) const {
            // Counted before the failure check, so failed fetches are included.
            ++log->calls;
            if (log->failure) co_return qelt_core::fail(*log->failure);
            fs::create_directories(dest);
            // Overwriting lets a repeated fetch into the same directory succeed.
            fs::copy_file(qelt_test::fake_litert_library(), dest / "libLiteRt.so", fs::copy_options::overwrite_existing);
            co_return qelt_core::Status{};
        }
    };
    return Fetch{std::move(log)};
}

// Collects what workers publish; refuses everything while `full` is set.
struct Published {
    std::mutex lock;
    std::vector<DetectionMessage> messages;
    std::atomic<bool> full{false};

    // The sender holds the record, so a worker still finishing never outlives it.
    static DetectionSender sender(std::shared_ptr<Published> to) {
        return [to = std::move(to)](DetectionMessage m) {
            // A refused message is not stored, and the false return tells the worker so.
            if (to->full) return false;
            std::lock_guard hold(to->lock);
            to->messages.push_back(std::move(m));
            return true;
        };
    }
    // Takes the lock because workers may be appending at the same moment.
    std::size_t count() {
        std::lock_guard hold(lock);
        return messages.size();
    }
};

// A camera giving solid frames of one colour; it can refuse to open and can be unplugged.
struct CameraScript {
    // Counts attempts, including those refused through open_error, whereas open_now follows only
    // cameras that were really constructed.
    std::atomic<int> opened{0};
    std::atomic<int> open_now{0};  // cameras not yet released
    std::atomic<int> frames{0};
    std::atomic<bool> unplugged{false};
    std::optional<std::string> open_error;
    std::uint8_t red = 7;
};

class ScriptedCamera final : public FrameSource {
public:
    // Paired with the decrement in the destructor, so open_now returns to 0 once the workers have
    // released their cameras.
    explicit ScriptedCamera(std::shared_ptr<CameraScript> script) : script_(std::move(script)) { ++script_->open_now; }
    ~ScriptedCamera() override { --script_->open_now; }
    qelt_core::Status skip_frame() override {
        if (script_->unplugged) return qelt_core::fail(qelt_core::CoreError::message("camera frame: No such device (os error 19)"));
        // The short wait paces a loop that skips frames, which would otherwise spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return {};
    }
    qelt_core::Result<RgbFrame> frame_rgb() override {
        if (script_->unplugged) return qelt_core::fail(qelt_core::CoreError::message("camera frame: No such device (os error 19)"));
        ++script_->frames;
        // 8 x 8 pixels of 3 bytes make 192 bytes. The loop steps through 0, 3, up to 189, setting
        // the first byte of each pixel and leaving the other two at 0.
        RgbFrame frame{8, 8, std::vector<std::uint8_t>(8 * 8 * 3, 0)};
        for (std::size_t i = 0; i < frame.pixels.size(); i += 3) frame.pixels[i] = script_->red;
        return frame;
    }

private:
    std::shared_ptr<CameraScript> script_;
};

inline CaptureDevices scripted_devices(std::shared_ptr<CameraScript> camera) {
    CaptureDevices devices;
    // Captures the script by value, so the opener and each camera it makes keep it alive.
    devices.open_camera = [camera](std::uint32_t index) -> qelt_core::Result<std::unique_ptr<FrameSource>> {
        ++camera->opened;
        if (camera->open_error) {
            return qelt_core::fail(qelt_core::CoreError::message("open camera " + std::to_string(index) + ": " + *camera->open_error));
        }
        return std::unique_ptr<FrameSource>(std::make_unique<ScriptedCamera>(camera));
    };
    // Opening a microphone fails here whatever the arguments, so only camera capture can work with
    // these devices.
    devices.open_microphone = [](const std::string&, std::uint32_t) -> qelt_core::Result<std::unique_ptr<SampleSource>> {
        return qelt_core::fail(qelt_core::CoreError::message("open microphone: no microphone in this test"));
    };
    return devices;
}

// Waits for a condition under a generous limit without fixed sleeps that the test relies on.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline catches a condition that came true during the final sleep.
    return condition();
}

}  // namespace classifier_test
