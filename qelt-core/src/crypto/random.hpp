#pragma once

#include <cstdint>
#include <span>

#include "foundation/error.hpp"

namespace qelt_core::crypto {

// Fills `out` from the cryptographic generator. A generator that cannot deliver (not yet
// seeded, say) is an error, never bytes that merely look random.
Status random_bytes(std::span<std::uint8_t> out);

// A random 64-bit number from the same generator.
Result<std::uint64_t> random_u64();

}  // namespace qelt_core::crypto
