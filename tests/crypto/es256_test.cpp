/*
 * Checks ES256 verification with keys made by a test signer: a public key goes through PEM into
 * Es256PublicKey, which must accept a genuine signature and refuse altered ones. The last test
 * checks the step from the fixed 64-byte JOSE signature to the variable-length DER form.
 */
#include <gtest/gtest.h>

#include "crypto/es256.hpp"
#include "support/es256_signer.hpp"

using qelt_core::crypto::Es256PublicKey;
using qelt_core::crypto::jose_signature_to_der;

TEST(Es256, VerifiesSignaturesOfItsOwnKeyOnly) {
    qelt_test::Es256Signer signer;
    qelt_test::Es256Signer other;
    auto key = Es256PublicKey::from_pem(signer.public_key_pem());
    ASSERT_TRUE(key.has_value()) << key.error();
    const std::string message = "header.payload";
    const std::string signature = signer.sign(message);
    EXPECT_TRUE(key->verify(message, signature));
    EXPECT_FALSE(key->verify("header.payload2", signature));
    EXPECT_FALSE(key->verify(message, other.sign(message)));
    std::string flipped = signature;
    // Byte 10 lies in r, the first 32 bytes, so the length stays right and the value alone is
    // wrong.
    flipped[10] ^= 1;
    EXPECT_FALSE(key->verify(message, flipped));
    EXPECT_FALSE(key->verify(message, signature.substr(0, 63)));
    // The right length, but r and s are both zero, which no valid ECDSA signature has.
    EXPECT_FALSE(key->verify(message, std::string(64, '\0')));
}

TEST(Es256, RefusesKeysThatAreNotP256PublicKeys) {
    // A real public key in proper PEM, so the curve is the reason for refusing it.
    const auto p384 = qelt_test::Es256Signer::on_curve("P-384");
    const char* rsa_free_garbage = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    for (const std::string& pem : {p384.public_key_pem(), std::string(rsa_free_garbage), std::string("not pem")}) {
        auto key = Es256PublicKey::from_pem(pem);
        EXPECT_FALSE(key.has_value());
        if (!key) {
            EXPECT_FALSE(key.error().empty());
        }
    }
}

TEST(Es256, JoseSignatureBecomesDerWithMinimalIntegers) {
    std::string jose(64, '\0');
    jose[31] = 1;   // r = 1
    jose[32] = '\x80';  // s has its top bit set: DER needs a leading zero
    const auto der = jose_signature_to_der(jose);
    // Expected layout: sequence tag and length, then 02 01 01 for r, then 02 21 for s followed by
    // a zero byte and its 32 bytes, 40 bytes in total.
    ASSERT_TRUE(der.has_value());
    ASSERT_GE(der->size(), 8u);
    EXPECT_EQ((*der)[0], '\x30');
    EXPECT_EQ((*der)[2], '\x02');
    EXPECT_EQ((*der)[3], '\x01');  // r takes one byte
    EXPECT_EQ((*der)[4], '\x01');
    EXPECT_EQ((*der)[6], '\x21');  // s takes 33 bytes
    EXPECT_EQ(jose_signature_to_der(std::string(63, 'a')), std::nullopt);
}
