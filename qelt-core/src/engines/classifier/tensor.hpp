#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A model tensor as the classifier code sees it: element type, shape and quantization.
namespace qelt_core::engines::classifier {

enum class ElementKind : std::uint8_t { F32, U8, I8 };

// "F32", "U8" or "I8", as messages show the kind.
std::string_view element_kind_name(ElementKind kind);
std::size_t element_size(ElementKind kind);

// Per-tensor affine quantization: real = (q - zero_point) * scale.
struct Quantization {
    float scale = 0;
    std::int32_t zero_point = 0;
    bool operator==(const Quantization&) const = default;
};

struct TensorSpec {
    std::vector<std::uint64_t> dims;
    std::optional<Quantization> quantization;
    ElementKind kind = ElementKind::F32;
    bool operator==(const TensorSpec&) const = default;
};

// The product of the dimensions (1 without any); none when it overflows 64 bits.
std::optional<std::uint64_t> checked_element_count(std::span<const std::uint64_t> dims);
// The same for a shape already checked at load (saturating instead of failing).
std::uint64_t element_count(const TensorSpec& spec);

// The dimensions as messages show them: "[1, 224, 224, 3]".
std::string dims_text(std::span<const std::uint64_t> dims);

}  // namespace qelt_core::engines::classifier
