#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "engines/classifier/frame.hpp"
#include "foundation/error.hpp"

// What a live worker captures from: an opened camera with its stream running, an opened
// microphone. The system's devices are in capture_camera (V4L2) and capture_mic (ALSA, loaded
// at run time); tests hand in their own.
namespace qelt_core::engines::classifier {

class FrameSource {
public:
    // Stops the stream (a failure is ignored) and releases the device.
    virtual ~FrameSource() = default;
    // Grabs the next frame and throws it away ("camera frame: {}").
    virtual Status skip_frame() = 0;
    // Grabs the next frame as RGB ("camera frame: {}", "decode camera frame: {}").
    virtual Result<RgbFrame> frame_rgb() = 0;
};

class SampleSource {
public:
    // Closes the device and unloads the sound library.
    virtual ~SampleSource() = default;
    // Fills every sample with the next ones, scaled to -1 … 1; blocks until they are in.
    virtual Status read(std::span<float> samples) = 0;
};

struct CaptureDevices {
    std::function<Result<std::unique_ptr<FrameSource>>(std::uint32_t index)> open_camera;
    std::function<Result<std::unique_ptr<SampleSource>>(const std::string& device, std::uint32_t sample_rate)>
        open_microphone;
};

// The camera at /dev/video{index} through V4L2: the mode nearest 640 × 480 among MJPEG, YUYV,
// NV12, RGB24 and BGR24, at 30 frames per second. "open camera {}: {}", "start camera {}: {}".
Result<std::unique_ptr<FrameSource>> camera_open(std::uint32_t index);

// The ALSA capture device `device` (libasound.so.2 loaded now): mono signed 16-bit at
// `sample_rate`, blocking reads, soft resampling, 500 ms latency.
Result<std::unique_ptr<SampleSource>> microphone_open(const std::string& device, std::uint32_t sample_rate);

// The system's camera and microphone.
CaptureDevices system_capture_devices();

}  // namespace qelt_core::engines::classifier
