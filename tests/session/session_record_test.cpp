/*
 * Fixes how the session document is read and written. parse_session turns JSON text, in object or
 * array form, into a Session, and write_session gives indented text back in one set key order,
 * leaving out what is unset. Failed reads are compared by their exact message, position included.
 * The last test covers the readers that start from an already parsed value, whose messages carry
 * no position.
 */
#include <gtest/gtest.h>

#include "session/session_record.hpp"
#include "support/read_helpers.hpp"

namespace {

using namespace qelt_core::session;
using records_test::ErrorCase;
using records_test::kRead;
using records_test::parsed;
using records_test::text_error;

// Keys stand out of writing order on purpose, with unknown ones at the top level and inside
// identity, and a null route, so that reading and writing back has something to change.
constexpr std::string_view kFullSession = R"({
  "created_unix": 1700000000,
  "schema_version": 3,
  "future_key": {"nested": [1, 2, {"x": null}]},
  "identity": {"org_id": "org-1", "device_id": "dev-1", "api_key": "key-1",
               "api_url": "https://control.quorvane.example/api/v1", "device_name": "bench", "extra": 1},
  "transport": {"kind": "zenoh", "endpoints": ["tls/router.example:7447"], "username": "u", "password": "p"},
  "routes": {"metrics": "custom/metrics", "inbox": "custom/inbox", "logs": null}
})";

// What must come out: schema_version first and created_unix last, org_id at the end of identity,
// inbox before metrics, and neither the unknown keys nor the null logs.
constexpr std::string_view kFullSessionWritten = R"({
  "schema_version": 3,
  "identity": {
    "device_id": "dev-1",
    "api_key": "key-1",
    "api_url": "https://control.quorvane.example/api/v1",
    "device_name": "bench",
    "org_id": "org-1"
  },
  "transport": {
    "kind": "zenoh",
    "endpoints": [
      "tls/router.example:7447"
    ],
    "username": "u",
    "password": "p"
  },
  "routes": {
    "inbox": "custom/inbox",
    "metrics": "custom/metrics"
  },
  "created_unix": 1700000000
})";

TEST(SessionDocument, FullDocumentIsWrittenBackInWritingOrderWithoutUnknownKeys) {
    auto session = parse_session(kFullSession);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->identity.org_id, "org-1");
    EXPECT_EQ(session->routes.inbox, "custom/inbox");
    EXPECT_FALSE(session->routes.logs.has_value());
    EXPECT_EQ(write_session(*session), kFullSessionWritten);
    // Leaving out the null route loses nothing, since an absent key reads as unset too.
    EXPECT_EQ(parse_session(write_session(*session)), session);
}

// The old top-level name is kept in its own field and does not fill in the identity's null one.
// Because neither is written, a session read and written back loses that name.
TEST(SessionDocument, TopLevelDeviceNameIsReadButNeverWritten) {
    auto session = parse_session(R"({"schema_version":3,"device_name":"old-name",
        "identity":{"device_id":"d","api_key":"k","api_url":"u","device_name":null,"org_id":null},
        "transport":{"kind":"zenoh","endpoints":[],"username":"","password":""},"created_unix":0})");
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->device_name, "old-name");
    EXPECT_EQ(session->identity.device_name, std::nullopt);
    EXPECT_EQ(session->routes, Routes{});
    // Unset optional values vanish, but empty strings and an empty endpoint list are values and
    // are written; routes appears as {} even when the document had none.
    EXPECT_EQ(write_session(*session), R"({
  "schema_version": 3,
  "identity": {
    "device_id": "d",
    "api_key": "k",
    "api_url": "u"
  },
  "transport": {
    "kind": "zenoh",
    "endpoints": [],
    "username": "",
    "password": ""
  },
  "routes": {},
  "created_unix": 0
})");
}

TEST(SessionDocument, ArrayFormsReadWithTheirOwnLengthRules) {
    // Elements go by position: version, identity, transport, device name, routes, creation time.
    // Identity may stop after its three required strings, and routes may stop anywhere, here after
    // its second element, lifecycle.
    auto session = parse_session(R"([3, ["d", "k", "u"], ["zenoh", ["e"], "", ""], null, [null, "life"], 5])");
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->identity.device_name, std::nullopt);
    EXPECT_EQ(session->identity.org_id, std::nullopt);
    EXPECT_EQ(session->routes.lifecycle, "life");
    EXPECT_EQ(session->created_unix, 5u);

    // The full five elements read as well, and routes accepts even an empty array, since none of
    // its values is required.
    EXPECT_EQ(text_error<Identity>(R"(["d","k","u","name","org"])"), kRead);
    EXPECT_EQ(text_error<Routes>("[]"), kRead);
}

TEST(SessionDocument, FailedReadsNameTheFaultAndItsPosition) {
    // Columns count from 1 and point at the last character read: the null after "routes": ends at
    // column 33. For short arrays the length named is the index of the first required element
    // missing. Four session elements give 5, because routes at index 4 may be left off but
    // created_unix at index 5 may not; two give 2, for the transport. 4294967296 is one past the
    // largest u32, and a byte order mark is not skipped.
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `schema_version` at line 1 column 2"},
        {R"({"schema_version":3,"routes":null})", "invalid type: null, expected struct Routes at line 1 column 33"},
        {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {R"({"schema_version":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 21"},
        {R"({"schema_version":3,"schema_version":3})", "duplicate field `schema_version` at line 1 column 36"},
        {R"({"schema_version":3,"identity":{"device_id":"d","api_url":"u"}})",
         "missing field `api_key` at line 1 column 62"},
        {R"({"schema_version":3,"identity":null})", "invalid type: null, expected struct Identity at line 1 column 35"},
        {R"({"schema_version":3,"identity":{"device_id":"d","api_key":"k","api_url":"u"},
             "transport":{"kind":"zenoh","endpoints":"e","username":"","password":""}})",
         "invalid type: string \"e\", expected a sequence at line 2 column 56"},
        {R"([3, ["d","k","u"], ["zenoh",[],"",""], null])",
         "invalid length 5, expected struct Session with 6 elements at line 1 column 44"},
        {"[3, [\"d\",\"k\",\"u\"]]", "invalid length 2, expected struct Session with 6 elements at line 1 column 18"},
        {R"([3, ["d","k"]])", "invalid length 2, expected struct Identity with 5 elements at line 1 column 13"},
        {R"([3, ["d","k","u"], ["zenoh",[],""]])",
         "invalid length 3, expected struct TransportConfig with 4 elements at line 1 column 34"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"([3,["d","k","u"],["zenoh",[],"",""],null,{},0] [])", "trailing characters at line 1 column 48"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Session>(c.text), c.error) << c.text;
}

// Reading asks only that the version fits a u32, so the caller gets the number and can decide on
// it. The document also shows that object form may omit routes.
TEST(SessionDocument, SchemaVersionTwoReadsForTheLoaderToRefuse) {
    auto session = parse_session(R"({"schema_version":2,"identity":["d","k","u"],
        "transport":["zenoh",[],"",""],"created_unix":1})");
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->schema_version, 2u);
}

// Null and absent are the same state for a route, so nothing is written for these keys and the
// object closes on one line even in indented form.
TEST(SessionDocument, RoutesWhoseKeysAreAllNullEqualNoRoutes) {
    auto routes = records_test::read_ok<Routes>(
        R"({"inbox":null,"lifecycle":null,"command_result":null,"model_status":null,
            "deploy_progress":null,"logs":null,"metrics":null,"model_results":null})");
    EXPECT_EQ(routes, Routes{});
    EXPECT_EQ(qelt_core::json::to_indented_json(routes), "{}");
}

TEST(SessionDocument, ValueReadersOfTheSessionBuilder) {
    // The unknown key "other" is passed over, as in the text reader.
    auto transport = transport_config_from_value(parsed(R"({"kind":"zenoh","endpoints":["a","b"],"username":"u",
                                                             "password":"p","other":true})"));
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->endpoints, (std::vector<std::string>{"a", "b"}));

    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // A parsed value no longer knows where it stood in the text, so these messages end without
    // line and column. An array with one element too many is refused, not cut to four.
    const Case transport_cases[] = {
        {R"("zenoh")", "invalid type: string \"zenoh\", expected struct TransportConfig"},
        {R"(["zenoh",[],"",""," "])", "invalid length 5, expected fewer elements in array"},
        {R"({"kind":"zenoh","endpoints":[]})", "missing field `username`"},
        {R"({"kind":"zenoh","endpoints":[1],"username":"","password":""})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : transport_cases) {
        auto r = transport_config_from_value(parsed(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }

    // The braces in "r/{mid}" are kept as they stand; reading a route does not expand them.
    auto routes = routes_from_value(parsed(R"({"inbox":"i","model_results":"r/{mid}"})"));
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->model_results, "r/{mid}");
    EXPECT_EQ(routes_from_value(parsed("5")).error().text(), "invalid type: integer `5`, expected struct Routes");

    EXPECT_EQ(strings_from_value(parsed(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
    // A map is refused outright; neither its keys nor its values are taken as the list.
    EXPECT_EQ(strings_from_value(parsed(R"({"a":1})")).error().text(), "invalid type: map, expected a sequence");
}

}  // namespace
