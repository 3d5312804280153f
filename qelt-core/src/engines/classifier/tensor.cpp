/*
 * Names and sizes element kinds and multiplies out tensor shapes without letting the product wrap.
 */
#include "engines/classifier/tensor.hpp"

#include <limits>

#include <fmt/format.h>

namespace qelt_core::engines::classifier {

std::string_view element_kind_name(ElementKind kind) {
    switch (kind) {
        case ElementKind::F32: return "F32";
        case ElementKind::U8: return "U8";
        case ElementKind::I8: return "I8";
    }
    return "F32";
}

std::size_t element_size(ElementKind kind) { return kind == ElementKind::F32 ? 4 : 1; }

std::optional<std::uint64_t> checked_element_count(std::span<const std::uint64_t> dims) {
    std::uint64_t count = 1;
    for (const std::uint64_t d : dims) {
        // Dividing first detects the overflow before it happens: 2^40 times 2^30 fails because
        // 2^40 exceeds (2^64 - 1) / 2^30. A zero dimension skips the division and makes the count
        // 0.
        if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d) return std::nullopt;
        count *= d;
    }
    return count;
}

std::uint64_t element_count(const TensorSpec& spec) {
    return checked_element_count(spec.dims).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::string dims_text(std::span<const std::uint64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

}  // namespace qelt_core::engines::classifier
