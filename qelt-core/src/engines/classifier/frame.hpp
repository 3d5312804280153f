#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/error.hpp"

// Camera frames: what the capture delivers and the RGB frame the classifier takes.
namespace qelt_core::engines::classifier {

// The camera formats the agent accepts; grey-scale frames are not among them.
enum class PixelFormat : std::uint8_t { Mjpeg, Yuyv, Nv12, RawRgb, RawBgr };

// 8-bit R, G, B per pixel, rows top first; at least width × height × 3 bytes.
struct RgbFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// One grabbed frame as the camera described it.
struct RawFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Mjpeg;
    std::vector<std::uint8_t> bytes;
};

// Turns a grabbed frame into RGB; the width and height are those the camera reported. The
// error is "decode camera frame: {}" with the reason ("bad resolution", "bad input buffer
// size", "Failed to create buffer" or the JPEG decoder's message).
Result<RgbFrame> decode_frame(PixelFormat format, std::span<const std::uint8_t> bytes, std::uint32_t width,
                              std::uint32_t height);

}  // namespace qelt_core::engines::classifier
