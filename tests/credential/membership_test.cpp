/*
 * Builds signed tokens from editable parts and checks which ones the membership verifier accepts.
 * The fixture holds a signer and a verifier state made from its public key, so a token made from
 * the default parts passes and each test spoils one thing at a time. Further tests cover building
 * the key set, handing out the device's own token and reading a refusal text. Time is passed in as
 * a fixed instant, so results don't depend on the clock.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "credential/membership.hpp"
#include "support/es256_signer.hpp"
#include "support/log_capture.hpp"

namespace credential = qelt_core::credential;
using qelt_core::control::VerificationKey;
using qelt_test::Es256Signer;
using namespace std::chrono;

namespace {

const auto kNow = sys_days{year{2030} / 6 / 1} + hours(12);
const std::int64_t kNowSeconds = duration_cast<seconds>(kNow.time_since_epoch()).count();

// The defaults describe a token that passes. The aud and iat members hold raw JSON, quotes
// included, so a case can swap in a list or a value of another type; exp_offset counts seconds
// from kNow.
struct TokenParts {
    std::string alg = "ES256";
    std::optional<std::string> typ = "ulmex-device-membership+jwt";
    std::optional<std::string> kid = "k1";
    std::int64_t exp_offset = 3600;
    std::string iss = "https://issuer";
    std::string aud = R"("peers")";
    std::string sub = "dev-2";
    std::string org_id = "org-1";
    std::string iat = "1700000000";
    std::string jti = "j-1";
};

std::string header_json(const TokenParts& parts) {
    // Doubled braces are how fmt writes a literal one. The object stays open here so that typ and
    // kid can be left out entirely, and the return adds the closing brace.
    std::string header = fmt::format(R"({{"alg":"{}")", parts.alg);
    if (parts.typ) header += fmt::format(R"(,"typ":"{}")", *parts.typ);
    if (parts.kid) header += fmt::format(R"(,"kid":"{}")", *parts.kid);
    return header + "}";
}

std::string payload_json(const TokenParts& parts) {
    return fmt::format(R"({{"exp":{},"iss":"{}","aud":{},"sub":"{}","org_id":"{}","iat":{},"jti":"{}"}})",
                       kNowSeconds + parts.exp_offset, parts.iss, parts.aud, parts.sub, parts.org_id, parts.iat,
                       parts.jti);
}

class MembershipTest : public ::testing::Test {
protected:
    // Must be declared before state: members are initialized in declaration order, and state takes
    // the public key from this signer.
    Es256Signer signer;
    credential::CredentialState state = credential::build_verification_keyset(
        "org-1", "https://issuer", "peers", {VerificationKey{"k1", "ES256", signer.public_key_pem()}});

    // Signs the parts with the fixture's key, so a refusal comes from the claims or the header,
    // not from a bad signature.
    bool verify(const TokenParts& parts) {
        return credential::verify_membership_credential(state, signer.token(header_json(parts), payload_json(parts)), kNow);
    }
};

}  // namespace

TEST_F(MembershipTest, AcceptsOnlyTokensThatPassEveryCheck) {
    struct Case {
        const char* what;
        TokenParts parts;
        bool accepted;
    };
    // Returns the default parts with one change applied, so each case differs from an accepted
    // token in a single field.
    const auto with = [](auto change) {
        TokenParts parts;
        change(parts);
        return parts;
    };
    // Expiry has a leeway of 60 seconds with the limit included: an offset of -60 passes and -61
    // does not. The type is compared with regard to letter case, and the audience may be one
    // string or a list that contains the expected one.
    const Case cases[] = {
        {"a correct token", TokenParts{}, true},
        {"audience in a list", with([](auto& p) { p.aud = R"(["other","peers"])"; }), true},
        {"expired 30 s ago", with([](auto& p) { p.exp_offset = -30; }), true},
        {"expired exactly 60 s ago", with([](auto& p) { p.exp_offset = -60; }), true},
        {"expired 61 s ago", with([](auto& p) { p.exp_offset = -61; }), false},
        {"type JWT", with([](auto& p) { p.typ = "JWT"; }), false},
        {"type in another case", with([](auto& p) { p.typ = "ULMEX-device-membership+jwt"; }), false},
        {"no type", with([](auto& p) { p.typ.reset(); }), false},
        {"unknown key id", with([](auto& p) { p.kid = "k2"; }), false},
        {"no key id", with([](auto& p) { p.kid.reset(); }), false},
        {"another algorithm", with([](auto& p) { p.alg = "ES384"; }), false},
        {"another issuer", with([](auto& p) { p.iss = "https://evil"; }), false},
        {"another audience", with([](auto& p) { p.aud = R"("public")"; }), false},
        {"another organisation", with([](auto& p) { p.org_id = "org-2"; }), false},
        {"iat 0", with([](auto& p) { p.iat = "0"; }), false},
        {"iat as text", with([](auto& p) { p.iat = R"("1")"; }), false},
        {"empty jti", with([](auto& p) { p.jti = ""; }), false},
        {"empty sub", with([](auto& p) { p.sub = ""; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify(c.parts), c.accepted) << c.what;
}

TEST_F(MembershipTest, RefusesForgedAndMalformedTokens) {
    const TokenParts parts;
    const std::string good = signer.token(header_json(parts), payload_json(parts));
    ASSERT_TRUE(credential::verify_membership_credential(state, good, kNow));

    // Header and payload are the same as in the good token and still name k1, so the signature is
    // the one thing that can give this token away.
    Es256Signer stranger;
    EXPECT_FALSE(credential::verify_membership_credential(state, stranger.token(header_json(parts), payload_json(parts)), kNow));

    // The payload of another organisation under the original signature.
    TokenParts other = parts;
    other.org_id = "org-2";
    // The last dot starts the signature. Searching again from just before it finds the dot between
    // header and payload.
    const auto last = good.rfind('.');
    const auto middle = good.rfind('.', last - 1);
    // Keeps the header with its dot and the signature with its dot, and replaces just the payload
    // between them.
    const std::string swapped =
        good.substr(0, middle + 1) + qelt_test::base64url_encode(payload_json(other)) + good.substr(last);
    EXPECT_FALSE(credential::verify_membership_credential(state, swapped, kNow));

    // Covers too few parts, a missing signature, a signature with an extra character, and a header
    // that is not base64url. Each must come back as false, with no exception.
    for (const std::string& bad : {std::string(), std::string("abc"), std::string("a.b"), good.substr(0, last),
                                   good + "x", "!!." + good.substr(good.find('.') + 1)}) {
        EXPECT_FALSE(credential::verify_membership_credential(state, bad, kNow)) << bad;
    }

    // The payload claims are required: a token without exp does not pass.
    const std::string no_exp = signer.token(header_json(parts), R"({"iss":"https://issuer","aud":"peers","sub":"s","org_id":"org-1","iat":1,"jti":"j"})");
    EXPECT_FALSE(credential::verify_membership_credential(state, no_exp, kNow));
}

TEST_F(MembershipTest, AStateWithoutOrganisationOrKeysRefusesEverything) {
    const TokenParts parts;
    const std::string token = signer.token(header_json(parts), payload_json(parts));
    // Works on a copy, with the keys left in place, so the missing organisation alone causes the
    // refusal.
    auto without_org = state;
    without_org.org_id.reset();
    EXPECT_FALSE(credential::verify_membership_credential(without_org, token, kNow));
    EXPECT_FALSE(credential::verify_membership_credential(credential::empty_verifier(), token, kNow));
}

TEST(MembershipKeys, UnusableKeysAreSkippedWithAWarningAndALaterKidWins) {
    // Has to exist before the key set is built, since the warnings are logged during that call.
    qelt_test::LogCapture logs;
    Es256Signer first, second;
    auto state = credential::build_verification_keyset(
        "org", "iss", "aud",
        {VerificationKey{"rsa", "RS256", first.public_key_pem()},
         VerificationKey{"broken", "ES256", "-----BEGIN PUBLIC KEY-----\nnope\n-----END PUBLIC KEY-----\n"},
         VerificationKey{"k", "ES256", first.public_key_pem()}, VerificationKey{"k", "ES256", second.public_key_pem()}});
    // Four keys go in: one has the wrong algorithm, one cannot be parsed, and two share the id k,
    // which leaves one entry. A bad key does not stop the rest from loading.
    ASSERT_EQ(state.keys->size(), 1u);
    const auto algorithm = logs.with_message("skipping verification key with unexpected algorithm", "qelt_core::credential");
    ASSERT_EQ(algorithm.size(), 1u);
    EXPECT_EQ(algorithm[0].field("kid"), "rsa");
    EXPECT_EQ(algorithm[0].field("algorithm"), "RS256");
    const auto unparseable = logs.with_message("skipping unparseable verification key", "qelt_core::credential");
    ASSERT_EQ(unparseable.size(), 1u);
    EXPECT_EQ(unparseable[0].field("kid"), "broken");
    EXPECT_TRUE(unparseable[0].field("error").has_value());
    // The key stored under k is the second one, so a signature by the first no longer verifies.
    EXPECT_TRUE(state.keys->at("k").verify("m", second.sign("m")));
    EXPECT_FALSE(state.keys->at("k").verify("m", first.sign("m")));
}

TEST(MembershipOwnToken, IsPresentedOnlyStrictlyBeforeItsExpiry) {
    // 14:00 at +02:00 is 12:00 UTC, exactly kNow. At that instant the token is already withheld;
    // the 60 seconds of leeway granted to tokens being verified do not apply here.
    const credential::HeldCredential held{"tok", credential::parse_rfc3339("2030-06-01T14:00:00+02:00").value()};
    EXPECT_EQ(credential::unexpired_token(held, kNow), std::nullopt);
    EXPECT_EQ(credential::unexpired_token(held, kNow - seconds(1)), "tok");
    EXPECT_EQ(credential::unexpired_token(held, kNow + seconds(1)), std::nullopt);
    EXPECT_EQ(credential::unexpired_token(std::nullopt, kNow), std::nullopt);
}

// The result is true when the word is absent, so an empty detail gives true. The spelling with an
// s does not count as a match.
TEST(MembershipRefusal, LooksForOrganizationInAnyLetterCase) {
    EXPECT_FALSE(credential::check_detail_lacks_organization("Device not in Organization"));
    EXPECT_FALSE(credential::check_detail_lacks_organization("ORGANIZATION revoked"));
    EXPECT_TRUE(credential::check_detail_lacks_organization("device revoked"));
    EXPECT_TRUE(credential::check_detail_lacks_organization("organisation"));
    EXPECT_TRUE(credential::check_detail_lacks_organization(""));
}
