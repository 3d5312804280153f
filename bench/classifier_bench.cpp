// Classifier input preparation and camera frame decoding, per frame. The anchor is stb's
// resizer alone on the same 640 × 480 frame, measured in the same run: preparing a frame
// (resize, per-channel tables, layout) should cost at most 1.3 times that, and stay well
// under the 100 ms a live worker allows per frame.
#include <benchmark/benchmark.h>

#include <vector>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "engines/classifier/frame.hpp"
#include "engines/classifier/input_prep.hpp"

namespace {

using namespace qelt_core::engines::classifier;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

// The pattern is computed, not random, so every benchmark works on the same pixels in every run.
// The product wraps at 8 bits and the shifted index changes every 512 bytes: byte 0 is 0, while
// byte 512 is 0 ^ 1 = 1.
RgbFrame camera_frame() {
    RgbFrame frame{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 3)};
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = std::uint8_t((i * 7) ^ (i >> 9));
    return frame;
}

void StbResizeAlone(benchmark::State& state) {
    const RgbFrame frame = camera_frame();
    // Allocated once outside the loop, so the anchor times the resize and no allocation.
    std::vector<std::uint8_t> out(224 * 224 * 3);
    for (auto _ : state) {
        stbir_resize_uint8_generic(frame.pixels.data(), int(kWidth), int(kHeight), int(kWidth * 3), out.data(), 224, 224,
                                   224 * 3, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                   STBIR_COLORSPACE_LINEAR, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(StbResizeAlone)->Unit(benchmark::kMillisecond);

void PrepareImage(benchmark::State& state) {
    const RgbFrame frame = camera_frame();
    // The benchmark argument sets the last field: 0 gives false, 1 gives true, and each is
    // reported as its own run.
    const ImagePrep prep{224, 224, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}, state.range(0) != 0};
    for (auto _ : state) {
        auto values = prepare_image(frame, prep);
        benchmark::DoNotOptimize(values->data());
    }
}
BENCHMARK(PrepareImage)->Arg(0)->Arg(1)->ArgName("nchw")->Unit(benchmark::kMillisecond);

// stb hands over the JPEG in several pieces, so each call must add to the vector passed as
// context, not replace it.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

std::vector<std::uint8_t> frame_bytes(PixelFormat format) {
    const RgbFrame rgb = camera_frame();
    const std::size_t pixels = std::size_t(kWidth) * kHeight;
    switch (format) {
        case PixelFormat::Mjpeg: {
            std::vector<std::uint8_t> jpeg;
            stbi_write_jpg_to_func(append, &jpeg, int(kWidth), int(kHeight), 3, rgb.pixels.data(), 85);
            return jpeg;
        }
        case PixelFormat::Yuyv: return std::vector<std::uint8_t>(pixels * 2, 120);
        // Multiplying first keeps the integer division exact: 307200 * 3 / 2 = 460800 bytes, one
        // and a half per pixel.
        case PixelFormat::Nv12: return std::vector<std::uint8_t>(pixels * 3 / 2, 120);
        case PixelFormat::RawRgb:
        // Both raw formats share one buffer: they differ only in how the decoder reads the channel
        // order, not in size.
        case PixelFormat::RawBgr: return rgb.pixels;
    }
    return {};
}

void DecodeFrame(benchmark::State& state) {
    const auto format = PixelFormat(state.range(0));
    // Built before the timed loop, so the JPEG encoding does not count towards the decoding time.
    const auto bytes = frame_bytes(format);
    for (auto _ : state) {
        auto frame = decode_frame(format, bytes, kWidth, kHeight);
        benchmark::DoNotOptimize(frame->pixels.data());
    }
}
// The arguments follow the enum, but the numbers in the label are plain text and must be kept in
// step with it by hand.
BENCHMARK(DecodeFrame)
    ->Arg(int(PixelFormat::Mjpeg))
    ->Arg(int(PixelFormat::Yuyv))
    ->Arg(int(PixelFormat::Nv12))
    ->Arg(int(PixelFormat::RawRgb))
    ->Arg(int(PixelFormat::RawBgr))
    ->ArgName("format(0 mjpeg 1 yuyv 2 nv12 3 rgb 4 bgr)")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
