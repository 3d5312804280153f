#include "crypto/random.hpp"

#include "system/random.hpp"

namespace qelt_core::crypto {

// The kernel's generator, which seeds OpenSSL's own: asking it directly keeps OpenSSL (some
// megabytes once its generator is set up) out of a process that only needs an id, such as a
// bus session over plain TCP.
Status random_bytes(std::span<std::uint8_t> out) { return system::kernel_random_bytes(out); }

Result<std::uint64_t> random_u64() {
    std::uint8_t bytes[8];
    if (auto ok = random_bytes(bytes); !ok) return std::unexpected(ok.error());
    std::uint64_t v = 0;
    for (const std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace qelt_core::crypto
