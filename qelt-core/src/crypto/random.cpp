#include "crypto/random.hpp"

#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace qelt_core::crypto {

Status random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count; larger requests go in pieces.
    while (!out.empty()) {
        const std::size_t piece = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
            ERR_clear_error();
            return std::unexpected(CoreError::message("the random number generator failed"));
        }
        out = out.subspan(piece);
    }
    return {};
}

Result<std::uint64_t> random_u64() {
    std::uint8_t bytes[8];
    if (auto ok = random_bytes(bytes); !ok) return std::unexpected(ok.error());
    std::uint64_t v = 0;
    for (const std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
}

}  // namespace qelt_core::crypto
