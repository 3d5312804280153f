#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "engines/classifier/tensor.hpp"
#include "foundation/error.hpp"

// From a model's output bytes to ranked classes.
namespace qelt_core::engines::classifier {

struct ClassScore {
    std::string label;
    float score = 0;
    bool operator==(const ClassScore&) const = default;
};

// F32: little-endian floats (a last partial group is ignored); U8/I8: (q - zero_point) *
// scale, which needs the tensor's quantization ("quantized output without quantization
// params"; an empty output gives no scores without that check).
Result<std::vector<float>> decode_output_scores(std::span<const std::uint8_t> bytes, const TensorSpec& output);

// Scores all within 0 … 1 are taken as probabilities; anything else (NaN included) goes
// through a softmax.
std::vector<float> softmax_if_needed(std::vector<float> scores);

// The k best classes, highest first by the IEEE total order; ties keep the lower index.
std::vector<ClassScore> top_k_classes(std::span<const float> scores, std::size_t k,
                                      std::span<const std::string> labels);

// The label of a class, or "class {}" when the list has none for it.
std::string class_label(std::size_t index, std::span<const std::string> labels);

}  // namespace qelt_core::engines::classifier
