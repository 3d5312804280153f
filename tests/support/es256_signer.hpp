#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace qelt_test {

// A P-256 key pair made at test time, for signing membership tokens the way the control
// plane does.
class Es256Signer {
public:
    Es256Signer();  // a fresh P-256 key
    // A key on another curve, to test that the verifier refuses it.
    static Es256Signer on_curve(const char* curve_name);

    std::string public_key_pem() const;
    // The JOSE (r||s, 64 bytes) signature of the message.
    std::string sign(std::string_view message) const;
    // A compact JWS: base64url(header) "." base64url(payload) "." base64url(signature).
    std::string token(std::string_view header_json, std::string_view payload_json) const;

private:
    explicit Es256Signer(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

std::string base64url_encode(std::string_view bytes);

}  // namespace qelt_test
