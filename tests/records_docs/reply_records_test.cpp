/*
 * Feeds reply texts to the readers for the latest version, token claims and completion usage, and
 * pins both the values read and the exact error text with its line and column. The reading tests
 * are tables: text_error<T> reads a text as T, and its result is compared with the expected
 * message, or with kRead where the text is acceptable. Two tests go past reading: one turns
 * version strings into numeric triples and orders them, the other derives token counts from a
 * whole reply body, streamed or not.
 */
#include <gtest/gtest.h>

#include "credential/claims.hpp"
#include "read_helpers.hpp"
#include "serve/usage.hpp"
#include "update/latest.hpp"

namespace {

using records_test::ErrorCase;
using records_test::kRead;
using records_test::text_error;

TEST(VersionCheckReply, Reading) {
    EXPECT_EQ(qelt_core::update::parse_latest(R"({"latest_version":"2.1.0","notes":"x"})")->latest_version, "2.1.0");
    // A record may also arrive as an array of its fields in order, so ["2.1.0"] reads while []
    // fails on its length. Columns count from 1: in the last text the second object opens at
    // column 28.
    const ErrorCase cases[] = {
        {R"(["2.1.0"])", kRead},
        {"{}", "missing field `latest_version` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct Latest with 1 element at line 1 column 2"},
        {R"("2.1.0")", "invalid type: string \"2.1.0\", expected struct Latest at line 1 column 7"},
        {R"({"latest_version":"2.1.0"} {})", "trailing characters at line 1 column 28"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<qelt_core::update::Latest>(c.text), c.error) << c.text;
}

TEST(VersionComparison, TriplesAndNewerThanRunning) {
    using qelt_core::update::parse_version;
    using qelt_core::update::VersionTriple;
    struct Case {
        std::string_view text;
        VersionTriple triple;
    };
    const Case cases[] = {
        {"2.0.0", {2, 0, 0}},     {"v2.1.0", {2, 1, 0}},       {"vv3", {3, 0, 0}},       {"2.1", {2, 1, 0}},
        {"2.1.0-rc1", {2, 1, 0}}, {"2.1.3.4", {2, 1, 0}},      {"", {0, 0, 0}},          {"+2.+1.+7", {2, 1, 7}},
        {"V2.1.0", {0, 1, 0}},    {"2..5", {2, 0, 5}},         {"x.y.z", {0, 0, 0}},     {"-1.2.3", {0, 2, 3}},
        {"18446744073709551615.1", {18446744073709551615u, 1, 0}}, {"18446744073709551616.1", {0, 1, 0}},
        {"2.0.010", {2, 0, 10}},  {" 2.1.0", {0, 1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.triple) << c.text;

    using qelt_core::update::is_newer_version;
    EXPECT_TRUE(is_newer_version("2.0.1", "2.0.0"));
    EXPECT_TRUE(is_newer_version("v2.1", "2.0.0"));
    // Components compare as numbers; as text, "10" would sort before "9".
    EXPECT_TRUE(is_newer_version("10.0.0", "9.9.9"));
    EXPECT_FALSE(is_newer_version("2.0.0", "2.0.0"));
    // 2.0.0-rc9 reads as {2, 0, 0}, equal to the running version, and equal is not newer.
    EXPECT_FALSE(is_newer_version("2.0.0-rc9", "2.0.0"));
    EXPECT_FALSE(is_newer_version("1.99.99", "2.0.0"));
    // Unreadable text counts as {0, 0, 0}, below 2.0.0, so it announces no update.
    EXPECT_FALSE(is_newer_version("garbage", "2.0.0"));
}

TEST(DeviceTokenClaims, Reading) {
    using qelt_core::credential::Claims;
    // Fields the record does not hold, such as exp and nbf, are skipped, and the order inside the
    // object does not matter.
    auto claims = qelt_core::credential::parse_claims(
        R"({"exp":1,"iss":"i","aud":"a","nbf":0,"org_id":"o","sub":"s","iat":1700000000,"jti":"j"})");
    ASSERT_TRUE(claims);
    EXPECT_EQ(*claims, (Claims{"o", "s", 1700000000, "j"}));
    // With several fields missing, the error names org_id although sub is absent too. iat has to
    // be a u64, so a fraction and a negative number fail, each with its own message, at the column
    // of the number's last character: 1.5 ends at column 10.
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

TEST(CompletionUsage, Reading) {
    using qelt_core::serve::WithUsage;
    using qelt_core::serve::Usage;
    // The usage is optional: absent, null and [null] all read. Once it is an object both counts
    // are required, and a missing one is reported at the inner closing brace, column 11 for
    // {"usage":{}}. Unknown fields such as total_tokens are ignored.
    const ErrorCase cases[] = {
        {R"({"id":"x","choices":[]})", kRead},
        {R"({"usage":null})", kRead},
        {R"([null])", kRead},
        {R"({"usage":{}})", "missing field `prompt_tokens` at line 1 column 11"},
        {R"({"usage":{"prompt_tokens":3}})", "missing field `completion_tokens` at line 1 column 28"},
        {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})", kRead},
        {R"({"usage":{"prompt_tokens":-3,"completion_tokens":4}})",
         "invalid value: integer `-3`, expected u64 at line 1 column 28"},
        {"[]", "invalid length 0, expected struct WithUsage with 1 element at line 1 column 2"},
        {R"({"usage":[1]})", "invalid length 1, expected struct Usage with 2 elements at line 1 column 12"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<WithUsage>(c.text), c.error) << c.text;
    EXPECT_EQ(qelt_core::serve::parse_with_usage(R"({"usage":[3,4]})")->usage, (Usage{3, 4}));
}

TEST(CompletionUsage, AccountingOfFinishedReplies) {
    using qelt_core::serve::extract_usage;
    using qelt_core::serve::UsageCounts;
    struct Case {
        std::string_view body;
        // Chooses the reading: false takes the body as one JSON document, true looks through its
        // data: lines.
        bool streamed;
        UsageCounts counts;
    };
    // An unstreamed body that does not read, even just for text after a complete object, leaves
    // both counts unset, which is distinct from 0. A stream without readable usage falls back to
    // counting data lines as completion tokens, leaving out [DONE] and blank payloads: a, b, c, d
    // give 4. In the body ending in data:x that line alone counts, without a space after the colon
    // or a final line feed.
    const Case cases[] = {
        {R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":34}})", false, {12, 34, "usage"}},
        {R"({"choices":[]})", false, {std::nullopt, std::nullopt, "usage"}},
        {"not json", false, {std::nullopt, std::nullopt, "usage"}},
        {R"({"usage":{"prompt_tokens":1,"completion_tokens":2}} trailing)", false, {std::nullopt, std::nullopt, "usage"}},
        // The last usage-bearing event wins, "[DONE]" after it or not.
        {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
         "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n"
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":9}}\r\n\r\n"
         "data: [DONE]\n\n",
         true, {5, 9, "usage"}},
        // A fragment that mentions usage without the quotes is no candidate.
        {"data: {\"choices\":[{\"delta\":{\"content\":\"usage\"}}]}\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"about usage: none\"}}]}\n",
         true, {std::nullopt, 2, "delta_count"}},
        // Candidates that do not read, or whose usage is null, are passed over.
        {"data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3}}\n"
         "data: {\"usage\":null}\n"
         "data: {\"usage\": broken\n",
         true, {2, 3, "usage"}},
        {"data: a\ndata: b\ndata: c\ndata: d\ndata: [DONE]\n", true, {std::nullopt, 4, "delta_count"}},
        {"data:\ndata:   \n: comment\nevent: x\ndata:x", true, {std::nullopt, 1, "delta_count"}},
        {"", true, {std::nullopt, 0, "delta_count"}},
        {"data:  {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":8}}  ", true, {7, 8, "usage"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_usage(c.body, c.streamed), c.counts) << c.body;
}

}  // namespace
