/*
 * Converts a grabbed camera frame of any accepted format to packed RGB. Each format has its own
 * conversion into a plain byte vector, and decode_frame then checks that vector against the
 * reported width and height. That shared check matters most for the formats whose conversion is
 * not told the frame's size. Failures carry the same prefix, so the log shows which step refused
 * the frame.
 */
#include "engines/classifier/frame.hpp"

#include <algorithm>
#include <string>

#include "engines/classifier/image_codec.hpp"

namespace qelt_core::engines::classifier {
namespace {

CoreError decode_error(std::string_view reason) {
    return CoreError::message("decode camera frame: " + std::string(reason));
}

// ITU-R BT.601 studio range to full-range RGB, in integer arithmetic.
inline void yuv_to_rgb(int y, int u, int v, std::uint8_t* out) {
    // Black is 16 in luma and 128 is neutral in chroma; the factors are scaled by 256, so adding
    // 128 and shifting by 8 rounds the result. White, y = 235 with neutral chroma, gives (298 ×
    // 219 + 128) >> 8 = 255.
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    // Values outside the studio range need the clamp: y = 255 with neutral chroma gives 278, which
    // would wrap in a byte.
    out[0] = std::uint8_t(std::clamp((c + 409 * e + 128) >> 8, 0, 255));
    out[1] = std::uint8_t(std::clamp((c - 100 * d - 208 * e + 128) >> 8, 0, 255));
    out[2] = std::uint8_t(std::clamp((c + 516 * d + 128) >> 8, 0, 255));
}

Result<std::vector<std::uint8_t>> decode_yuyv(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 4 != 0) return fail(decode_error("bad input buffer size"));
    // Four bytes, Y0 U Y1 V, hold two pixels that share one chroma pair and become six RGB bytes.
    std::vector<std::uint8_t> out(bytes.size() / 4 * 6);
    std::uint8_t* dst = out.data();
    for (std::size_t i = 0; i < bytes.size(); i += 4, dst += 6) {
        const int u = bytes[i + 1];
        const int v = bytes[i + 3];
        yuv_to_rgb(bytes[i], u, v, dst);
        yuv_to_rgb(bytes[i + 2], u, v, dst + 3);
    }
    return out;
}

Result<std::vector<std::uint8_t>> decode_nv12(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                              std::uint32_t height) {
    // One chroma pair covers a 2 × 2 block, so both sides must be even. A 4 × 2 frame has 8 luma
    // bytes and 4 chroma bytes, 12 in all.
    if (width % 2 != 0 || height % 2 != 0) return fail(decode_error("bad resolution"));
    const std::size_t w = width;
    const std::size_t h = height;
    if (bytes.size() != w * h * 3 / 2) return fail(decode_error("bad input buffer size"));
    std::vector<std::uint8_t> out(w * h * 3);
    const std::uint8_t* chroma = bytes.data() + w * h;
    for (std::size_t row = 0; row < h; ++row) {
        const std::uint8_t* luma = bytes.data() + row * w;
        // A chroma row is as wide as a luma row but serves two of them. The pixel at row 3, column
        // 5 takes chroma row 1, bytes 4 and 5.
        const std::uint8_t* pairs = chroma + (row / 2) * w;
        std::uint8_t* dst = out.data() + row * w * 3;
        for (std::size_t col = 0; col < w; ++col) {
            const std::size_t pair = (col / 2) * 2;
            yuv_to_rgb(luma[col], pairs[pair], pairs[pair + 1], dst + col * 3);
        }
    }
    return out;
}

std::vector<std::uint8_t> swap_red_blue(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    // The bound leaves an incomplete pixel at the end as it is and avoids reading past the buffer.
    for (std::size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
    return out;
}

}  // namespace

Result<RgbFrame> decode_frame(PixelFormat format, std::span<const std::uint8_t> bytes, std::uint32_t width,
                              std::uint32_t height) {
    Result<std::vector<std::uint8_t>> rgb = std::vector<std::uint8_t>{};
    switch (format) {
        case PixelFormat::Mjpeg: {
            auto decoded = decode_jpeg_rgb8(bytes);
            if (!decoded) return fail(decode_error(decoded.error()));
            rgb = std::move(decoded->rgb);
            break;
        }
        case PixelFormat::Yuyv: rgb = decode_yuyv(bytes); break;
        case PixelFormat::Nv12: rgb = decode_nv12(bytes, width, height); break;
        case PixelFormat::RawRgb: rgb = std::vector<std::uint8_t>(bytes.begin(), bytes.end()); break;
        case PixelFormat::RawBgr: rgb = swap_red_blue(bytes); break;
    }
    if (!rgb) return fail(std::move(rgb.error()));
    // Widening before the multiplication keeps the product from wrapping at 32 bits. A longer
    // buffer passes and keeps its surplus bytes.
    if (rgb->size() < std::uint64_t(width) * height * 3) return fail(decode_error("Failed to create buffer"));
    return RgbFrame{width, height, std::move(*rgb)};
}

}  // namespace qelt_core::engines::classifier
