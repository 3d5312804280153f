/*
 * Checks strict decoding of unpadded base64url, first against known values and then as a round
 * trip through the test encoder.
 */
#include <gtest/gtest.h>

#include "credential/base64url.hpp"
#include "support/es256_signer.hpp"

using qelt_core::credential::base64url_decode;

TEST(Base64Url, DecodesUnpaddedAndRefusesOtherSpellings) {
    EXPECT_EQ(base64url_decode(""), "");
    EXPECT_EQ(base64url_decode("Zg"), "f");
    EXPECT_EQ(base64url_decode("Zm8"), "fo");
    EXPECT_EQ(base64url_decode("Zm9v"), "foo");
    // The values 62, 63 and 60 give 18 bits: fb, ff and two zero bits left over.
    EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
    EXPECT_EQ(base64url_decode("Zg=="), std::nullopt);   // padding
    EXPECT_EQ(base64url_decode("+/8"), std::nullopt);    // standard alphabet
    EXPECT_EQ(base64url_decode("Z"), std::nullopt);      // impossible length
    // The h is 33, binary 100001, so its last four bits are not zero; accepting it would give "f"
    // a second spelling beside "Zg".
    EXPECT_EQ(base64url_decode("Zh"), std::nullopt);     // stray bits
    for (std::string bytes : {std::string("\x00\x01\x02", 3), std::string("hello world"), std::string(255, '\xff')}) {
        EXPECT_EQ(base64url_decode(qelt_test::base64url_encode(bytes)), bytes);
    }
}
