#pragma once

#include <span>
#include <string>
#include <vector>

#include "engines/classifier/frame.hpp"
#include "engines/classifier/manifest.hpp"
#include "engines/classifier/tensor.hpp"
#include "foundation/error.hpp"

// Turning a camera frame or a sound window into the bytes of a model's input tensor.
namespace qelt_core::engines::classifier {

// Resizes the frame to the prep's size and normalises every byte v of channel c to
// (v / 255 - mean[c]) / std[c]: planar R, G, B planes when nchw, else interleaved.
// "resize image: {}" when the frame's bytes do not cover its size or the resize fails.
Result<std::vector<float>> prepare_image(const RgbFrame& frame, const ImagePrep& prep);

// The tensor's bytes: little-endian floats for F32; for U8 and I8 round(v / scale) +
// zero_point, clamped to the type's range. "prepared {} values for an input of {}" when
// the count differs from the tensor's; "quantized input without quantization params".
Result<std::vector<std::uint8_t>> encode_input(std::span<const float> values, const TensorSpec& input);

}  // namespace qelt_core::engines::classifier
