/*
 * Checks that four claims are read from a token payload, by key or by position, and that malformed
 * payloads give exact error texts.
 */
#include <gtest/gtest.h>

#include "credential/claims.hpp"
#include "support/read_helpers.hpp"

namespace {

using records_test::ErrorCase;
using records_test::kRead;
using records_test::text_error;

TEST(DeviceTokenClaims, Reading) {
    using qelt_core::credential::Claims;
    auto claims = qelt_core::credential::parse_claims(
        R"({"exp":1,"iss":"i","aud":"a","nbf":0,"org_id":"o","sub":"s","iat":1700000000,"jti":"j"})");
    ASSERT_TRUE(claims);
    // The field order is org_id, sub, iat, jti; the other keys in the payload are skipped.
    EXPECT_EQ(*claims, (Claims{"o", "s", 1700000000, "j"}));
    // An iat of 0 reads fine here; refusing it is left to the membership check. When several
    // fields are missing, the error names just org_id, the first. The array form needs all four
    // elements.
    const ErrorCase cases[] = {
        {R"({"iat":0,"org_id":"o","sub":"s","jti":"j"})", kRead},
        {R"({"iat":1,"jti":"j"})", "missing field `org_id` at line 1 column 19"},
        {R"({"iat":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
        {R"({"iat":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
        {R"(["o","s",1])", "invalid length 3, expected struct Claims with 4 elements at line 1 column 11"},
        {R"(["o","s",1,"j"])", kRead},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Claims>(c.text), c.error) << c.text;
}

}  // namespace
