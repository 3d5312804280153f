#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace qelt_core::crypto {

// An ECDSA P-256 public key that checks ES256 signatures (SHA-256, JOSE r||s form).
// Immutable once made; copies share the key and may verify from several threads at once.
class Es256PublicKey {
public:
    // Reads a PEM "PUBLIC KEY" (SubjectPublicKeyInfo) block; anything but a P-256 EC key is
    // refused with a short reason.
    static std::expected<Es256PublicKey, std::string> from_pem(std::string_view pem);

    // True when the 64-byte r||s signature is valid for the message under this key.
    bool verify(std::string_view message, std::string_view jose_signature) const;

private:
    explicit Es256PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

// The DER ECDSA-Sig-Value for a JOSE signature (two 32-byte big-endian integers), or none when
// the signature does not have exactly 64 bytes.
std::optional<std::string> jose_signature_to_der(std::string_view jose_signature);

}  // namespace qelt_core::crypto
