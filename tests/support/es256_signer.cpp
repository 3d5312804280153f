/*
 * Makes elliptic-curve keys with OpenSSL and signs compact JWS tokens with them. token() encodes
 * the header and payload, signs the joined text through sign(), and appends the encoded signature.
 * The matching public key can be exported as PEM for whatever verifies the tokens.
 */
#include "support/es256_signer.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qelt_test {

Es256Signer::Es256Signer() : Es256Signer(on_curve("P-256")) {}

Es256Signer Es256Signer::on_curve(const char* curve_name) {
    EVP_PKEY* key = EVP_EC_gen(curve_name);
    if (!key) throw std::runtime_error("EVP_EC_gen failed");
    // Copies of a signer share this one key, which is freed with the last of them.
    return Es256Signer(std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free));
}

std::string Es256Signer::public_key_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO
    // is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

std::string Es256Signer::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    std::size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    // With no output buffer this call only reports the largest possible signature size; the second
    // call signs and sets the real length, which can be shorter.
    EVP_DigestSign(ctx.get(), nullptr, &length, bytes, message.size());
    std::string der(length, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length, bytes, message.size());
    der.resize(length);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    std::string jose(64, '\0');
    // r and s are padded with leading zeros to 32 bytes each, so s starts at offset 32 even when r
    // is a small number.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(jose.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(jose.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return jose;
}

std::string Es256Signer::token(std::string_view header_json, std::string_view payload_json) const {
    std::string signing_input = base64url_encode(header_json) + "." + base64url_encode(payload_json);
    return signing_input + "." + base64url_encode(sign(signing_input));
}

std::string base64url_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
        }
    }
    // Leftover bits are filled with zeros on the right and no "=" is added: "f" (0x66) gives 25
    // and then 32, so "Zg".
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
    return out;
}

}  // namespace qelt_test
