/*
 * Computes the tag in one OpenSSL call, into a buffer sized for the largest digest, then trims it
 * to the length reported.
 */
#include "crypto/hmac.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace qelt_core::crypto {

Result<std::vector<std::uint8_t>> hmac_sha3_256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    std::size_t len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA3-256", nullptr, key.data(), key.size(), data.data(), data.size(),
                  out.data(), out.size(), &len) == nullptr) {
        // The caller gets a fixed message, so the queued OpenSSL details are dropped.
        ERR_clear_error();
        return std::unexpected(CoreError::message("HMAC-SHA3-256 is not available"));
    }
    out.resize(len);
    return out;
}

}  // namespace qelt_core::crypto
