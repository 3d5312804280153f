#pragma once

#include <span>

#include "foundation/error.hpp"

// The kernel's random number generator.
namespace qelt_core::system {

// Fills `out` from getrandom(2), waiting for the pool to be initialised at boot; fails only
// when the kernel refuses (no getrandom at all).
Status kernel_random_bytes(std::span<std::uint8_t> out);

}  // namespace qelt_core::system
