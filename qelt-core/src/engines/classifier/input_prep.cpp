/*
 * Camera pixels become normalised floats, and floats become the raw bytes of a tensor.
 * prepare_image resizes the frame, then maps each byte through a lookup table for its channel.
 * encode_input takes such a float vector and writes it either as float bits or as quantized
 * integers. The vector's length is the contract between the two: encode_input refuses a count that
 * differs from the tensor's. No state is kept between calls.
 */
#include "engines/classifier/input_prep.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engines/classifier/image_codec.hpp"

namespace qelt_core::engines::classifier {
namespace {

using ChannelTable = std::array<float, 256>;

// A byte has just 256 values, so the normalisation is worked out once per value and channel, not
// once per pixel. With mean 0.5 and std_dev 0.5, byte 0 maps to -1 and byte 255 to 1.
ChannelTable channel_table(float mean, float std_dev) {
    ChannelTable table{};
    for (int v = 0; v < 256; ++v) table[std::size_t(v)] = (float(v) / 255.0f - mean) / std_dev;
    return table;
}

template <typename Int>
std::uint8_t quantize(float value, const Quantization& q) {
    // std::round takes halves away from zero: value 1.25 at scale 0.5 gives 2.5, rounds to 3, and
    // a zero point of -3 brings it to 0.
    const float scaled = std::round(value / q.scale) + float(q.zero_point);
    constexpr float lo = float(std::numeric_limits<Int>::min());
    constexpr float hi = float(std::numeric_limits<Int>::max());
    // NaN compares false both ways and lands on the low end rather than in undefined territory.
    const float clamped = scaled >= lo ? std::min(scaled, hi) : lo;
    // The clamp must come first, since converting an out-of-range float to an integer is
    // undefined. The bit cast keeps the signed pattern, so -1 is stored as 0xFF.
    return std::bit_cast<std::uint8_t>(static_cast<Int>(clamped));
}

}  // namespace

Result<std::vector<float>> prepare_image(const RgbFrame& frame, const ImagePrep& prep) {
    // Widening the first factor makes the whole product 64-bit. A frame with surplus bytes passes;
    // a short one stops here, before the resize reads it.
    const std::uint64_t needed = std::uint64_t(frame.width) * frame.height * 3;
    if (frame.pixels.size() < needed) {
        return fail(CoreError::message(fmt::format("resize image: frame of {} bytes is smaller than {} x {} x 3",
                                                   frame.pixels.size(), frame.width, frame.height)));
    }
    const std::size_t pixels = std::size_t(prep.width) * prep.height;
    std::vector<std::uint8_t> resized(pixels * 3);
    if (auto done = resize_rgb8(frame.pixels, frame.width, frame.height, resized, prep.width, prep.height); !done) {
        return fail(CoreError::message("resize image: " + done.error()));
    }
    const std::array<ChannelTable, 3> tables{channel_table(prep.mean[0], prep.std_dev[0]),
                                             channel_table(prep.mean[1], prep.std_dev[1]),
                                             channel_table(prep.mean[2], prep.std_dev[2])};
    std::vector<float> out(pixels * 3);
    const std::uint8_t* src = resized.data();
    if (prep.nchw) {
        float* r = out.data();
        // Planes lie back to back: for a 2 x 2 image red fills 0 to 3, green 4 to 7 and blue 8 to
        // 11.
        float* g = r + pixels;
        float* b = g + pixels;
        for (std::size_t i = 0; i < pixels; ++i, src += 3) {
            r[i] = tables[0][src[0]];
            g[i] = tables[1][src[1]];
            b[i] = tables[2][src[2]];
        }
    } else {
        float* dst = out.data();
        for (std::size_t i = 0; i < pixels; ++i, src += 3, dst += 3) {
            dst[0] = tables[0][src[0]];
            dst[1] = tables[1][src[1]];
            dst[2] = tables[2][src[2]];
        }
    }
    return out;
}

Result<std::vector<std::uint8_t>> encode_input(std::span<const float> values, const TensorSpec& input) {
    const std::uint64_t count = element_count(input);
    if (count != values.size()) {
        return fail(CoreError::message(fmt::format("prepared {} values for an input of {}", values.size(), count)));
    }
    std::vector<std::uint8_t> bytes;
    if (input.kind == ElementKind::F32) {
        bytes.resize(values.size() * 4);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
            // Shifting fixes the byte order whatever the host's own: 1.0f is 0x3F800000 and is
            // stored as 00 00 80 3F.
            const std::uint8_t le[4] = {std::uint8_t(bits), std::uint8_t(bits >> 8), std::uint8_t(bits >> 16),
                                        std::uint8_t(bits >> 24)};
            std::memcpy(bytes.data() + i * 4, le, 4);
        }
        return bytes;
    }
    if (!input.quantization) return fail(CoreError::message("quantized input without quantization params"));
    const Quantization& q = *input.quantization;
    bytes.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A kind that is neither F32 nor U8 takes the signed branch.
        bytes[i] = input.kind == ElementKind::U8 ? quantize<std::uint8_t>(values[i], q) : quantize<std::int8_t>(values[i], q);
    }
    return bytes;
}

}  // namespace qelt_core::engines::classifier
