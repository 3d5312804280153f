#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// The image library seam: the antialiasing resize and the JPEG decoder of the camera path.
// Every call of the library is in image_codec_stb.cpp.
namespace qelt_core::engines::classifier {

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes per pixel, rows top first
};

// Resizes interleaved 8-bit RGB with a separable triangle (bilinear) filter whose support
// widens by the scale factor when shrinking, edges clamped. The error is the reason.
std::expected<void, std::string> resize_rgb8(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                             std::uint32_t src_height, std::span<std::uint8_t> dst,
                                             std::uint32_t dst_width, std::uint32_t dst_height);

// Decodes a JPEG image to 8-bit RGB. The error is the decoder's reason.
std::expected<DecodedImage, std::string> decode_jpeg_rgb8(std::span<const std::uint8_t> bytes);

}  // namespace qelt_core::engines::classifier
