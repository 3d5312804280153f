/*
 * Fixes the JSON and debug forms of the routing status records. Most tests write a report, compare
 * the exact compact text and read it back, so writer and reader are checked against each other as
 * well as against the literal. The fault tests compare whole messages, position included, so a
 * change in wording or in the place where an error is raised shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "routing/status_report.hpp"
#include "support/read_outcome.hpp"

namespace {

using qelt_core::routing::FailingDestination;
using qelt_core::routing::FailureClass;
using qelt_core::routing::RoutingStatusReport;
using qelt_core::routing::TrippingSignal;
namespace json = qelt_core::json;

using records_test::read_error;

TEST(RoutingStatusReportRecord, NoActiveRuleAndNoFailuresRoundTrip) {
    // The three unset optional fields are still written as null, while an empty
    // failing_destinations is left out altogether.
    RoutingStatusReport report{"p", "3", false, std::nullopt, std::nullopt, std::nullopt, {}};
    const std::string compact = json::to_compact_json(report);
    EXPECT_EQ(compact,
              R"({"policy_id":"p","revision":"3","override_active":false,"active_rule_id":null,)"
              R"("tripping":null,"last_placement":null})");
    auto back = json::from_json_text<RoutingStatusReport>(compact);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, report);
    // When reading by name, the optional fields may be absent; only policy_id, revision and
    // override_active are given here.
    auto minimal = json::from_json_text<RoutingStatusReport>(R"({"policy_id":"p","revision":"3","override_active":false})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, report);
    // A record can also be read from an array, by position. Six elements are enough, because the
    // seventh, failing_destinations, falls back to an empty list.
    auto six = json::from_json_text<RoutingStatusReport>(R"(["p","3",false,null,null,null])");
    ASSERT_TRUE(six);
    EXPECT_EQ(*six, report);
}

TEST(RoutingStatusReportRecord, FailingDestinationsKeepTheirReducedDestination) {
    RoutingStatusReport report{"p", "3", true, "r1", TrippingSignal{"device.power", json::Value("battery")}, "peer", {}};
    // The object's members are given out of order and come out sorted by key. For an entry without
    // rule and time, rule_id is written as null but since is left out.
    report.failing_destinations.push_back(FailingDestination{
        json::Object{{"provider", "openai"}, {"model", "gpt"}, {"kind", "key"}, {"key_id", "k1"}}, std::nullopt,
        "auth", std::nullopt});
    report.failing_destinations.push_back(FailingDestination{
        json::Object{{"device_id", "d2"}, {"kind", "peer"}, {"model", "m"}}, "r1", "peer_offline", 1700000000});
    const std::string compact = json::to_compact_json(report);
    EXPECT_EQ(compact,
              R"({"policy_id":"p","revision":"3","override_active":true,"active_rule_id":"r1",)"
              R"("tripping":{"signal":"device.power","value":"battery"},"last_placement":"peer",)"
              R"("failing_destinations":[{"destination":{"key_id":"k1","kind":"key","model":"gpt","provider":"openai"},)"
              R"("rule_id":null,"failure_class":"auth"},)"
              R"({"destination":{"device_id":"d2","kind":"peer","model":"m"},"rule_id":"r1",)"
              R"("failure_class":"peer_offline","since":1700000000}]})");
    auto back = json::from_json_text<RoutingStatusReport>(compact);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, report);
    // The indented form must read back to the same report, so whitespace makes no difference.
    auto indented = json::from_json_text<RoutingStatusReport>(json::to_indented_json(report));
    ASSERT_TRUE(indented);
    EXPECT_EQ(*indented, report);
}

// The failure class is kept as plain text, so a word outside the FailureClass names is read and
// not refused. The table at the end fixes the spelling of the names the code itself produces.
TEST(RoutingStatusReportRecord, AnyFailureClassTextIsTaken) {
    auto read = json::from_json_text<FailingDestination>(R"({"destination":{"kind":"key"},"failure_class":"weird"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->failure_class, "weird");
    EXPECT_FALSE(read->rule_id || read->since);
    // The destination is a raw JSON value, so null is accepted for it here, whereas leaving the
    // field out is a fault.
    auto array = json::from_json_text<FailingDestination>(R"([null,null,"outage",null])");
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->destination.is_null());
    const std::pair<FailureClass, std::string_view> names[] = {{FailureClass::Auth, "auth"},
                                                               {FailureClass::ModelNotFound, "model_not_found"},
                                                               {FailureClass::Outage, "outage"},
                                                               {FailureClass::PeerOffline, "peer_offline"},
                                                               {FailureClass::PeerModelNotOffered, "peer_model_not_offered"}};
    for (const auto& [cls, name] : names) EXPECT_EQ(qelt_core::routing::failure_class_name(cls), name);
}

TEST(RoutingStatusReportRecord, Faults) {
    // Columns count to the last character read. The first text is 32 characters long and its
    // missing field is noticed at the closing brace, hence column 32. Five array elements are too
    // few although the same optional field could be omitted by name, and failing_destinations may
    // be absent but not null.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"policy_id":"p","revision":"3"})", "missing field `override_active` at line 1 column 32"},
        {R"({"policy_id":"p","revision":"3","override_active":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 56"},
        {R"(["p","3",true,null,null])",
         "invalid length 5, expected struct RoutingStatusReport with 7 elements at line 1 column 24"},
        {R"(["p","3",true])",
         "invalid length 3, expected struct RoutingStatusReport with 7 elements at line 1 column 14"},
        {R"({"policy_id":"p","revision":"3","override_active":true,"tripping":{}})",
         "missing field `signal` at line 1 column 68"},
        {R"({"policy_id":"p","revision":"3","override_active":true,"failing_destinations":null})",
         "invalid type: null, expected a sequence at line 1 column 82"},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(read_error<RoutingStatusReport>(text), error) << text;

    // For a raw JSON value, absent and null differ: leaving out value is a fault, while an
    // explicit null is read as null.
    EXPECT_EQ(read_error<TrippingSignal>(R"({"signal":"s"})"), "missing field `value` at line 1 column 14");
    auto null_value = json::from_json_text<TrippingSignal>(R"({"signal":"s","value":null})");
    ASSERT_TRUE(null_value);
    EXPECT_TRUE(null_value->value.is_null());
    // Shows that nested values pass through intact, with object keys sorted when written: b before
    // a on input, a before b on output.
    auto nested = json::from_json_text<TrippingSignal>(R"({"signal":"s","value":{"b":[1],"a":2}})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(json::to_compact_json(nested->value), R"({"a":2,"b":[1]})");

    // since is unsigned, so -1 is refused. In array form all four elements are needed, even though
    // since may be left out by name.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"failure_class":"outage"})", "missing field `destination` at line 1 column 26"},
        {R"({"destination":{},"failure_class":"outage","since":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 53"},
        {R"([{},null,"outage"])",
         "invalid length 3, expected struct FailingDestination with 4 elements at line 1 column 18"},
    };
    for (const auto& [text, error] : failing) EXPECT_EQ(read_error<FailingDestination>(text), error) << text;
}

// The reduced form keeps what identifies the destination: key id, provider and model for a key,
// device id and model for a peer, whose URL is dropped. The device itself has no such form and
// yields nothing.
TEST(RoutingStatusReportRecord, DestinationsAreReportedInTheirReducedForm) {
    using namespace qelt_core::routing;
    auto key = failing_destination_value(Destination(KeyDestination{"k1", "openai", "gpt"}));
    ASSERT_TRUE(key);
    EXPECT_EQ(json::to_compact_json(*key), R"({"key_id":"k1","kind":"key","model":"gpt","provider":"openai"})");
    auto peer = failing_destination_value(Destination(PeerDestination{"d2", "m", "http://10.0.0.2:8100"}));
    ASSERT_TRUE(peer);
    EXPECT_EQ(json::to_compact_json(*peer), R"({"device_id":"d2","kind":"peer","model":"m"})");
    EXPECT_FALSE(failing_destination_value(Destination(DeviceDestination{})));
}

TEST(RoutingStatusReportRecord, DebugRendering) {
    std::optional<RoutingStatusReport> none;
    EXPECT_EQ(qelt_core::routing::format_routing_status_debug(none), "None");
    // One optional is set and the others are not, so both Some(...) and None appear. Unlike the
    // JSON form, the debug text shows the empty failing_destinations as [].
    RoutingStatusReport report{"p", "3", false, std::nullopt, TrippingSignal{"s", json::Value(1)}, std::nullopt, {}};
    EXPECT_EQ(qelt_core::routing::format_routing_status_debug(report),
              R"(Some(RoutingStatusReport { policy_id: "p", revision: "3", override_active: false, )"
              R"(active_rule_id: None, tripping: Some(TrippingSignal { signal: "s", value: 1 }), )"
              R"(last_placement: None, failing_destinations: [] }))");
}

}  // namespace
