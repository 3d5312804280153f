/*
 * Turns a model's raw output into ranked, labelled classes with functions that share no state.
 * Bytes are decoded to floats by element kind, brought to probabilities where they are not already
 * in that range, and ranked by index so that each score can still be matched to its label at the
 * end.
 */
#include "engines/classifier/scores.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace qelt_core::engines::classifier {
namespace {

// The IEEE 754 total order as a signed integer key: -NaN < -inf < … < -0 < +0 < … < +inf < +NaN.
std::int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    // Negative floats grow in magnitude as their bits grow, so all bits but the sign are flipped
    // to reverse them: -0 (0x80000000) becomes -1, just below the 0 of +0.
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

}  // namespace

Result<std::vector<float>> decode_output_scores(std::span<const std::uint8_t> bytes, const TensorSpec& output) {
    std::vector<float> scores;
    if (output.kind == ElementKind::F32) {
        scores.resize(bytes.size() / 4);
        for (std::size_t i = 0; i < scores.size(); ++i) {
            const std::uint8_t* p = bytes.data() + i * 4;
            // Shifting the bytes together works on any host byte order and needs no alignment of
            // p: 00 00 80 3F gives 0x3F800000, which is 1.0.
            const std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                       std::uint32_t(p[3]) << 24;
            scores[i] = std::bit_cast<float>(bits);
        }
        return scores;
    }
    if (bytes.empty()) return scores;
    if (!output.quantization) return fail(CoreError::message("quantized output without quantization params"));
    const float scale = output.quantization->scale;
    const auto zero = float(output.quantization->zero_point);
    scores.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The same byte reads differently by kind: 0xFF is 255 as U8 but -1 as I8.
        const float q = output.kind == ElementKind::U8 ? float(bytes[i]) : float(std::bit_cast<std::int8_t>(bytes[i]));
        scores[i] = (q - zero) * scale;
    }
    return scores;
}

std::vector<float> softmax_if_needed(std::vector<float> scores) {
    const bool probabilities = std::all_of(scores.begin(), scores.end(), [](float s) { return s >= 0.0f && s <= 1.0f; });
    // An empty list also passes the test and leaves here, before the division by the sum.
    if (probabilities) return scores;
    float max = std::numeric_limits<float>::lowest();
    for (const float s : scores) {
        if (!std::isnan(s) && s > max) max = s;
    }
    float sum = -0.0f;
    for (float& s : scores) {
        // Subtracting the maximum makes the largest exponent 0, so large scores do not overflow:
        // 1000 and 999 give 1 and about 0.368, then 0.731 and 0.269.
        s = std::exp(s - max);
        sum += s;
    }
    for (float& s : scores) s /= sum;
    return scores;
}

std::vector<ClassScore> top_k_classes(std::span<const float> scores, std::size_t k,
                                      std::span<const std::string> labels) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t keep = std::min(k, order.size());
    const auto higher = [&](std::size_t a, std::size_t b) {
        return total_order_key(scores[a]) > total_order_key(scores[b]);
    };
    if (keep == 1) {
        // The live path only ever wants the best class: one pass, the first of equals wins.
        order.resize(1);
        for (std::size_t i = 1; i < scores.size(); ++i) {
            if (higher(i, order[0])) order[0] = i;
        }
    } else {
        // The indices start ascending, so a stable sort leaves equal scores in index order. With k
        // of 0 or no scores, the result is empty.
        std::stable_sort(order.begin(), order.end(), higher);
        order.resize(keep);
    }
    std::vector<ClassScore> out;
    out.reserve(order.size());
    for (const std::size_t i : order) out.push_back(ClassScore{class_label(i, labels), scores[i]});
    return out;
}

std::string class_label(std::size_t index, std::span<const std::string> labels) {
    if (index < labels.size()) return labels[index];
    return fmt::format("class {}", index);
}

}  // namespace qelt_core::engines::classifier
