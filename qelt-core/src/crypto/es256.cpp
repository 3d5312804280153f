/*
 * Loads P-256 public keys and checks ES256 signatures with OpenSSL. Verification first re-encodes
 * the fixed-width signature as DER, the form EVP expects, then hashes and checks the message in
 * one call. Key loading explains a refusal, often from OpenSSL's per-thread error queue, while
 * verification answers every failure with plain false.
 */
#include "crypto/es256.hpp"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qelt_core::crypto {
namespace {

std::string openssl_reason(const char* fallback) {
    // This takes the oldest queued error; the rest are discarded so that they don't surface in a
    // later call.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

std::expected<Es256PublicKey, std::string> Es256PublicKey::from_pem(std::string_view pem) {
    // An older error left on this thread would otherwise be reported as the reason for this
    // failure.
    ERR_clear_error();
    // The BIO reads the caller's memory in place, so pem must stay alive until the key is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return std::unexpected(openssl_reason("out of memory"));
    EVP_PKEY* raw = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (!raw) return std::unexpected(openssl_reason("not a PEM public key"));
    // Owned from here on, so the refusals below free the key.
    std::shared_ptr<EVP_PKEY> key(raw, &EVP_PKEY_free);
    if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_EC) return std::unexpected(std::string("not an EC public key"));
    char group[64] = {};
    size_t group_length = 0;
    if (EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_length) != 1) {
        return std::unexpected(openssl_reason("EC key without a named curve"));
    }
    if (std::strcmp(group, "prime256v1") != 0) {
        return std::unexpected("EC key on curve " + std::string(group) + ", not P-256");
    }
    return Es256PublicKey(std::move(key));
}

std::optional<std::string> jose_signature_to_der(std::string_view jose_signature) {
    // Both 32-byte reads below rely on this length.
    if (jose_signature.size() != 64) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jose_signature.data());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return std::nullopt;
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    // On success sig takes ownership of r and s, so freeing sig frees them; on failure they are
    // still ours to free.
    if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return std::nullopt;
    }
    // A null pointer makes the encoder allocate the buffer, which is why it is copied and then
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (length <= 0) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

bool Es256PublicKey::verify(std::string_view message, std::string_view jose_signature) const {
    const auto der = jose_signature_to_der(jose_signature);
    if (!der || !key_) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return false;
    // Only 1 means valid: OpenSSL returns 0 or a negative number for a mismatch or an error.
    bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace qelt_core::crypto
