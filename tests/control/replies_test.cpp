/*
 * Feeds JSON texts to the reply parsers and compares either the fields read or the exact error
 * text, including its column. Objects are read by key and arrays by position, and both forms run
 * through the same parsers. The last tests follow parsed model lists into the state mapping and
 * write catalog rows back out as JSON, so reading and writing are both pinned down.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/replies.hpp"
#include "daemon/model_state.hpp"
#include "support/read_outcome.hpp"

namespace {

namespace control = qelt_core::control;
namespace json = qelt_core::json;

// Reduces a read of any reply type to one string, so that tests for different T can compare
// failures with a plain expected text.
template <typename T>
std::string error_of(const control::ReplyResult<T>& read) {
    return records_test::read_outcome(read);
}

TEST(DeviceCodeGrantReply, OptionalKeysAndUnknownKeys) {
    auto bare = control::parse_device_code_grant(R"({"device_code":"d","user_code":"U","verification_uri":"https://v"})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->verification_uri_complete || bare->interval);

    // Keys come in another order, expires_in is not a known field, and blanks follow the object;
    // none of these spoils the read. An interval of 0 must stay distinct from an absent one, which
    // the comparison below checks.
    auto full = control::parse_device_code_grant(
        R"({"expires_in":900,"interval":0,"verification_uri_complete":"https://v?c=U","verification_uri":"https://v",)"
        R"("user_code":"U","device_code":"d"})" "\n ");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(*full, (control::DeviceCodeGrant{"d", "U", "https://v", "https://v?c=U", 0}));

    // An explicit null reads like a missing key, so a caller sees an empty interval in both cases.
    auto null_interval = control::parse_device_code_grant(
        R"({"device_code":"d","user_code":"U","verification_uri":"https://v","interval":null})");
    ASSERT_TRUE(null_interval);
    EXPECT_FALSE(null_interval->interval);
}

TEST(DeviceCodeGrantReply, Faults) {
    // The column marks where reading stopped. For a bad number it is the last digit: -5 fills
    // columns 70 and 71, so 71 is reported. A duplicate key is reported at the closing quote of
    // its second occurrence, column 32, before its value is looked at. For trailing text it is the
    // first character after the object that is not blank.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":-5})",
         "invalid value: integer `-5`, expected u64 at line 1 column 71"},
        {R"({"device_code":"d","user_code":"U","verification_uri":"v","interval":5.5})",
         "invalid type: floating point `5.5`, expected u64 at line 1 column 72"},
        {R"({"device_code":"d","device_code":"e","user_code":"U","verification_uri":"v"})",
         "duplicate field `device_code` at line 1 column 32"},
        {R"({"device_code":"d","user_code":"U","verification_uri":"v"} x)", "trailing characters at line 1 column 60"},
        {R"({"device_code":"d","user_code":"U","verification_uri":"v"}{})", "trailing characters at line 1 column 59"},
        {R"("d")", "invalid type: string \"d\", expected struct DeviceCodeGrant at line 1 column 3"},
    };
    for (const auto& [body, error] : cases) EXPECT_EQ(error_of(control::parse_device_code_grant(body)), error) << body;
}

TEST(RegisterResponseReply, ConfigNullIsAbsentAndArrayFormMayEndEarly) {
    // Both spellings of no config must compare equal, so code that uses the result cannot tell
    // null from a missing key.
    auto with_null = control::parse_register_response(R"({"device_id":"d","api_key":"k","config":null})");
    auto without = control::parse_register_response(R"({"device_id":"d","api_key":"k"})");
    ASSERT_TRUE(with_null && without);
    EXPECT_EQ(*with_null, *without);
    EXPECT_FALSE(with_null->config);

    auto with_config = control::parse_register_response(
        R"({"device_id":"d","api_key":"k","org_id":"o","device_name":"n","config":{"schema_version":3,"b":[1]}})");
    ASSERT_TRUE(with_config);
    ASSERT_TRUE(with_config->config);
    // The input has schema_version before b, but the output has b first: the config comes back
    // with its keys sorted, not in the order received.
    EXPECT_EQ(json::to_compact_json(*with_config->config), R"({"b":[1],"schema_version":3})");

    // Array elements fill the fields by position, device_id and then api_key. The three fields
    // after them are optional, so the array may stop here. With one element the required api_key
    // has no value, and the error names the full count of 5.
    auto pair = control::parse_register_response(R"(["d","k"])");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->device_id, "d");
    EXPECT_EQ(pair->api_key, "k");
    EXPECT_FALSE(pair->org_id || pair->device_name || pair->config);

    EXPECT_EQ(error_of(control::parse_register_response(R"(["d"])")),
              "invalid length 1, expected struct RegisterResponse with 5 elements at line 1 column 5");
    EXPECT_EQ(error_of(control::parse_register_response(R"({"org_id":"o"})")),
              "missing field `device_id` at line 1 column 14");
}

TEST(OtherReplies, ReadTheirKeys) {
    auto activate = control::parse_activate_response(R"({"api_key":"k","config":{"a":1}})");
    ASSERT_TRUE(activate);
    EXPECT_FALSE(activate->org_id);
    EXPECT_TRUE(activate->config);

    auto credential = control::parse_membership_credential(R"({"credential":"jwt","kid":"k1","expires_at":"2030-01-01T00:00:00Z"})");
    ASSERT_TRUE(credential);
    EXPECT_FALSE(credential->org_id);
    // The expiry has to be text; a number is refused here at read time instead of being taken as a
    // timestamp.
    EXPECT_EQ(error_of(control::parse_membership_credential(R"({"credential":"jwt","kid":"k1","expires_at":1})")),
              "invalid type: integer `1`, expected a string at line 1 column 45");

    // The first position belongs to an optional field, so null has to hold its place in the array
    // form. Without it, as in the last case of this group, every value moves up by one and the key
    // list lands where a string is expected.
    auto keys = control::parse_verification_keys(
        R"([null,"iss","aud",[{"kid":"k","algorithm":"ES256","public_key_pem":"pem"}]])");
    ASSERT_TRUE(keys) << keys.error().text();
    EXPECT_EQ(keys->keys.size(), 1u);
    EXPECT_EQ(error_of(control::parse_verification_keys(R"({"issuer":"i","audience":"a","keys":[{"kid":"k","algorithm":"ES256"}]})")),
              "missing field `public_key_pem` at line 1 column 68");
    // For a list or map of the wrong type, the column is the one before its opening bracket: the
    // bracket stands at 14 and the error says 13.
    EXPECT_EQ(error_of(control::parse_verification_keys(R"(["iss","aud",[]])")),
              "invalid type: sequence, expected a string at line 1 column 13");

    EXPECT_EQ(control::parse_token_reply(R"({"access_token":"t","token_type":"bearer"})")->access_token, "t");
    EXPECT_EQ(control::parse_minted_reply(R"({"registration_key":"r"})")->registration_key, "r");
    EXPECT_EQ(control::parse_key_reply(R"(["sk-1"])")->api_key, "sk-1");
    EXPECT_EQ(error_of(control::parse_key_reply("[]")), "invalid length 0, expected struct Key with 1 element at line 1 column 2");
}

TEST(LatestReply, OnlyATextVersionReads) {
    auto latest = control::parse_latest_reply(R"({"latest_version":"2.1.0","notes":"x"})");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->latest_version, "2.1.0");
    // A number is not turned into text, so a version sent as 2 fails instead of becoming "2".
    EXPECT_EQ(error_of(control::parse_latest_reply(R"({"latest_version":2})")),
              "invalid type: integer `2`, expected a string at line 1 column 19");
    EXPECT_EQ(error_of(control::parse_latest_reply("[]")),
              "invalid length 0, expected struct Latest with 1 element at line 1 column 2");
}

TEST(ListingReply, OneBadModelSpoilsTheWholeListing) {
    auto empty = control::parse_listing_reply(R"({"models":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->models.empty());

    auto one = control::parse_listing_reply(
        R"({"models":[{"model_id":"m","display_name":"M","model_type":"language_models","size_bytes":5,"filename_on_server":"m.gguf"}]})");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->models.at(0), (control::AvailableModel{"m", "M", "language_models", 5, "m.gguf"}));

    // A model with a missing or mistyped field fails the whole read, so no partial list is
    // returned. The list itself is required too: null and a missing key are both errors, unlike
    // the empty list above.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"models":null})", "invalid type: null, expected a sequence at line 1 column 14"},
        {R"({})", "missing field `models` at line 1 column 2"},
        {R"({"models":[{"model_id":"m","display_name":"M","model_type":"t","filename_on_server":"f"}]})",
         "missing field `size_bytes` at line 1 column 88"},
        {R"({"models":[{"model_id":"m","display_name":"M","model_type":"t","size_bytes":"5","filename_on_server":"f"}]})",
         "invalid type: string \"5\", expected u64 at line 1 column 79"},
    };
    for (const auto& [body, error] : cases) EXPECT_EQ(error_of(control::parse_listing_reply(body)), error) << body;
}

// A missing detail becomes an empty string, in the object and in the array form, so callers need
// no separate check for it. A detail that is present must be a string; even null is an error,
// unlike for the optional fields of other replies.
TEST(DetailReply, LenientOnlyAboutAbsence) {
    EXPECT_EQ(control::parse_detail_reply("{}")->detail, "");
    EXPECT_EQ(control::parse_detail_reply("[]")->detail, "");
    EXPECT_EQ(control::parse_detail_reply(R"({"detail":"no organization","code":7})")->detail, "no organization");
    EXPECT_EQ(error_of(control::parse_detail_reply(R"({"detail":null})")),
              "invalid type: null, expected a string at line 1 column 14");
    EXPECT_EQ(error_of(control::parse_detail_reply(R"({"detail":{"error":"x"}})")),
              "invalid type: map, expected a string at line 1 column 10");
}

TEST(ModelListReply, StatusIsOptionalButNeedsItsValue) {
    // Null and a missing key both leave status empty. Once status is an object its value is
    // required, so {} fails at its own closing brace, column 30.
    auto list = control::parse_model_list_reply(
        R"({"object":"list","data":[{"id":"a","status":{"value":"ready"}},{"id":"b","status":null},{"id":"c"}]})");
    ASSERT_TRUE(list) << list.error().text();
    // The size is asserted, not just expected, because the lines below index the list up to 2.
    ASSERT_EQ(list->data.size(), 3u);
    EXPECT_EQ(list->data[0].status->value, "ready");
    EXPECT_FALSE(list->data[1].status || list->data[2].status);
    EXPECT_EQ(error_of(control::parse_model_list_reply(R"({"data":[{"id":"a","status":{}}]})")),
              "missing field `value` at line 1 column 30");
    EXPECT_EQ(error_of(control::parse_model_list_reply(R"({"data":[{"status":{"value":"x"}}]})")),
              "missing field `id` at line 1 column 33");
}

TEST(ModelState, ProxyStatusWordsMapToStates) {
    // Matching is exact, so "Ready" does not count as "ready". Words outside the known set, the
    // empty one included, fall back to idle.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ready", "loaded"},  {"loaded", "loaded"}, {"loading", "loading"}, {"starting", "loading"},
        {"error", "idle"},    {"Ready", "idle"},    {"", "idle"},           {"stopped", "idle"},
    };
    for (const auto& [word, state] : cases) EXPECT_EQ(qelt_core::daemon::map_engine_state(word), state) << word;

    // The id a occurs twice: starting maps to loading, then ready maps to loaded, and the single
    // entry left is loaded. Model b has no status and gets no entry at all, while c keeps one
    // because error maps to idle.
    auto list = control::parse_model_list_reply(
        R"({"data":[{"id":"a","status":{"value":"starting"}},{"id":"b"},{"id":"a","status":{"value":"ready"}},)"
        R"({"id":"c","status":{"value":"error"}}]})");
    ASSERT_TRUE(list);
    EXPECT_EQ(qelt_core::daemon::model_states_from_list(*list),
              (std::map<std::string, std::string>{{"a", "loaded"}, {"c", "idle"}}));
}

TEST(CatalogRows, WrittenCompactInTheirKeyOrder) {
    EXPECT_EQ(control::available_models_to_json({}), "[]");
    // The whole text is compared, so key order, spacing and quote escaping all count. The first
    // size is the largest 64-bit unsigned value; passing it through a double would round it to
    // 18446744073709551616. The rows carry no model_type.
    EXPECT_EQ(control::available_models_to_json({{"m1", "Big \"Q\"", 18446744073709551615ull, "q.gguf"},
                                                 {"m2", "W", 0, "w.bin"}}),
              R"([{"model_id":"m1","display_name":"Big \"Q\"","size_bytes":18446744073709551615,)"
              R"("filename_on_server":"q.gguf"},{"model_id":"m2","display_name":"W","size_bytes":0,)"
              R"("filename_on_server":"w.bin"}])");
}

}  // namespace
