/*
 * Wraps the stb image libraries behind two functions that take spans and return a reason on
 * failure. Since stb works with raw pointers and int sizes, each function checks its sizes before
 * the call, so that no conversion to int can overflow and the resize stays within both buffers.
 * Neither function keeps state of its own between calls.
 */
#include "engines/classifier/image_codec.hpp"

#include <climits>
#include <memory>

// Only the JPEG decoder is compiled in: camera frames are MJPEG, and nothing else should be
// parsed from a device's bytes. Frames larger than any camera mode are refused early.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
// The macros have to stand before the include, as stb reads them while its header is compiled. The
// STATIC ones keep its functions local to this source file, so they cannot clash with another copy
// at link time.
#define STBI_MAX_DIMENSIONS 16384
#include <stb/stb_image.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

namespace qelt_core::engines::classifier {

std::expected<void, std::string> resize_rgb8(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                             std::uint32_t src_height, std::span<std::uint8_t> dst,
                                             std::uint32_t dst_width, std::uint32_t dst_height) {
    if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0) {
        return std::unexpected(std::string("zero image size"));
    }
    // The row stride, width × 3, must fit an int as well, hence the tighter limit on widths.
    if (src_width > INT_MAX / 3 || dst_width > INT_MAX / 3 || src_height > INT_MAX || dst_height > INT_MAX) {
        return std::unexpected(std::string("image too large"));
    }
    // The limits above keep this product well inside 64 bits, so the size comparison cannot be
    // fooled by wrapping.
    const std::uint64_t src_bytes = std::uint64_t(src_width) * src_height * 3;
    const std::uint64_t dst_bytes = std::uint64_t(dst_width) * dst_height * 3;
    if (src.size() < src_bytes) return std::unexpected(std::string("input buffer too small"));
    if (dst.size() < dst_bytes) return std::unexpected(std::string("output buffer too small"));
    // Rows are tightly packed, so the stride is just width × 3. The linear colour space makes the
    // filter average the bytes as stored, with no gamma conversion. Zero means failure.
    const int ok = stbir_resize_uint8_generic(src.data(), int(src_width), int(src_height), int(src_width * 3), dst.data(),
                                              int(dst_width), int(dst_height), int(dst_width * 3), 3,
                                              STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                              STBIR_COLORSPACE_LINEAR, nullptr);
    if (!ok) return std::unexpected(std::string("resize failed"));
    return {};
}

std::expected<DecodedImage, std::string> decode_jpeg_rgb8(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > std::size_t(INT_MAX)) return std::unexpected(std::string("frame too large"));
    int width = 0;
    int height = 0;
    int channels = 0;
    // The smart pointer frees stb's buffer on every way out. The final 3 asks for RGB whatever the
    // file holds, so sizes below use 3, not the file's own count in channels.
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels, 3), &stbi_image_free);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return std::unexpected(std::string(reason ? reason : "not a JPEG image"));
    }
    DecodedImage out;
    out.width = std::uint32_t(width);
    out.height = std::uint32_t(height);
    const std::size_t size = std::size_t(width) * std::size_t(height) * 3;
    out.rgb.assign(pixels.get(), pixels.get() + size);
    return out;
}

}  // namespace qelt_core::engines::classifier
