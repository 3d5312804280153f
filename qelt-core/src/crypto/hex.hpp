#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qelt_core::crypto {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace qelt_core::crypto
