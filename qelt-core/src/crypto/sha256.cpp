/*
 * Hashes bytes through an OpenSSL digest context that the constructor starts, updates feed and
 * finish_hex closes; the one-shot function runs the same sequence.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include "crypto/hex.hpp"

namespace qelt_core::crypto {

struct Sha256::Ctx {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }

// Defined here because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_->md, data, size); }

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, digest, &len);
    // Only the len bytes written are encoded, not the whole buffer.
    return hex_lower(std::span<const std::uint8_t>(digest, len));
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.finish_hex();
}

}  // namespace qelt_core::crypto
