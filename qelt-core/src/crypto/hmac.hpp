#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/error.hpp"

namespace qelt_core::crypto {

// HMAC with SHA3-256 of `data` under `key`: a 32-byte tag.
Result<std::vector<std::uint8_t>> hmac_sha3_256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace qelt_core::crypto
