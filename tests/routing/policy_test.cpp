/*
 * Checks the routing policy format: reading it from text or from an already parsed value, writing
 * it back, and validating it. Both readers accept objects as well as positional arrays and must
 * give the same document and the same error wording, with a line and column added when the source
 * is text. Reading settles only the shape; validate_routing_policy runs afterwards on a document
 * that was read and looks for duplicate rule ids and empty condition groups. Destinations and
 * chain entries have readers and writers of their own, tested at the end.
 */
#include <gtest/gtest.h>

#include "routing/policy.hpp"
#include "support/read_helpers.hpp"

namespace {

using namespace qelt_core::routing;
using records_test::ErrorCase;
using records_test::kRead;
using records_test::parsed;
using records_test::text_error;
using records_test::value_error;

// Leaves out override, rules and refs, the fields that have defaults. The other fields are
// required.
constexpr std::string_view kMinimalPolicy =
    R"({"policy_id":"pol-1","policy_source":"pinned","revision":"7","default":{"kind":"device"}})";

RoutingPolicyDocument read_policy(std::string_view text) {
    auto policy = read_routing_policy_document(text);
    // A failed read is recorded with its text and error, and the caller then gets a default
    // document. The test carries on with that, so later mismatches may only follow from this first
    // failure.
    EXPECT_TRUE(policy) << text << "\n" << (policy ? "" : policy.error().text());
    return policy ? std::move(*policy) : RoutingPolicyDocument{};
}

// A policy text with one rule whose fields are spliced in.
std::string policy_with_rule(std::string_view rule) {
    // The rule text lands inside the array brackets as it is. An empty string therefore gives no
    // rules, and several rules can be passed joined with commas. The default destination uses the
    // positional form, ["device"].
    return std::string(R"({"policy_id":"p","policy_source":"selector","revision":"1","default":["device"],"rules":[)") +
           std::string(rule) + "]}";
}

// Ends with a comma and has no braces, so the caller adds the braces and at least one more field.
// match and exit are left for the caller to supply.
constexpr std::string_view kRuleHead = R"("id":"r1","name":"hot","hold_minutes":5,"to":{"kind":"device"},)";

TEST(RoutingPolicyDocument, MinimalPolicyIsWrittenWithEveryKey) {
    const RoutingPolicyDocument policy = read_policy(kMinimalPolicy);
    EXPECT_FALSE(policy.override_destination);
    EXPECT_TRUE(policy.rules.empty());
    EXPECT_EQ(policy.refs, Refs{});
    // Defaults are written out in full: a missing override becomes null and missing refs become
    // two empty lists. Keys follow the field order of the document, not the alphabet.
    EXPECT_EQ(write_routing_policy_document(policy), R"({
  "policy_id": "pol-1",
  "policy_source": "pinned",
  "revision": "7",
  "override": null,
  "rules": [],
  "default": {
    "kind": "device"
  },
  "refs": {
    "key_ids": [],
    "peer_device_ids": []
  }
})");
    // An explicit null override reads the same as an absent one. Rules and refs do not allow this,
    // as the failed reads below show.
    EXPECT_EQ(read_policy(R"({"policy_id":"pol-1","policy_source":"pinned","revision":"7","override":null,
                              "default":{"kind":"device"}})"),
              policy);
}

TEST(RoutingPolicyDocument, FullPolicyRoundTripsAndDropsUnknownKeysAtEveryDepth) {
    // Mixes the accepted spellings: policy_source and one op as a single-key map with null, other
    // ops as plain strings, and a chain entry as an object beside one as an array. Unknown keys
    // sit at each level, including a model on a device destination, which has no such field.
    const std::string text = R"({"comment":"x","policy_id":"p","policy_source":{"org_default":null},"revision":"r9",
        "override":{"kind":"peer","device_id":"d2","model":"m","endpoint":"http://10.0.0.2:8100","comment":1},
        "rules":[{"id":"r1","name":"hot","comment":[1],"hold_minutes":0,"exit":"sticky",
                  "match":{"any":[{"all":[{"signal":"device.temp_c","op":{">=":null},"value":80,"comment":{}},
                                          {"signal":"device.power","op":"==","value":"battery"},
                                          {"signal":"device.flag","op":"!=","value":true}]}]},
                  "to":{"kind":"key","key_id":"k1","provider":"openai","model":"gpt","note":"n"},
                  "chain":[{"kind":"device","model":"ignored"},["key","k2","anthropic","claude"]]}],
        "default":{"kind":"device"},"refs":{"key_ids":["k1","k2"],"peer_device_ids":["d2"],"comment":null}})";
    const RoutingPolicyDocument policy = read_policy(text);
    ASSERT_EQ(policy.rules.size(), 1u);
    const Rule& rule = policy.rules[0];
    EXPECT_EQ(rule.exit, Exit::Sticky);
    const auto& conditions = rule.match.any[0].all;
    EXPECT_EQ(conditions[0].op, Op::Ge);
    // A number is held as floating point, so the integer 80 in the text becomes 80.0 here and is
    // written back as 80.0.
    EXPECT_EQ(conditions[0].value, Scalar(80.0));
    EXPECT_EQ(conditions[1].value, Scalar(std::string("battery")));
    EXPECT_EQ(conditions[2].value, Scalar(true));
    EXPECT_EQ(rule.chain[1], ChainDestination(KeyDestination{"k2", "anthropic", "claude"}));
    EXPECT_EQ(policy.policy_source, PolicySource::OrgDefault);

    const std::string written = write_routing_policy_document(policy);
    // Searching the whole output is enough because neither word occurs in a known key or value of
    // the sample. Adding such a value to the text would break the check.
    EXPECT_EQ(written.find("comment"), std::string::npos) << written;
    EXPECT_EQ(written.find("note"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("value": 80.0)"), std::string::npos) << written;
    // The map spellings are not kept: an op read from {">=":null} is written as a plain string,
    // and so is policy_source.
    EXPECT_NE(written.find(R"("op": ">=")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("policy_source": "org_default")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"(      "chain": [
        {
          "kind": "device"
        },
        {
          "kind": "key",
          "key_id": "k2",
          "provider": "anthropic",
          "model": "claude"
        }
      ],)"),
              std::string::npos)
        << written;
    // The written text differs from the input in spelling and unknown keys, so the documents are
    // compared and not the texts.
    EXPECT_EQ(read_policy(written), policy);

    // The same policy from a parsed value (a command's agent configuration).
    auto from_value = routing_policy_from_value(parsed(text));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, policy);
}

TEST(RoutingPolicyDocument, FailedReadsFromText) {
    const std::string rule_without_exit = policy_with_rule(std::string("{") + std::string(kRuleHead) +
                                                           R"("match":{"any":[]}})");
    // In the array form, the length reported is the position of the first required field that is
    // absent, not the number of elements given. Three elements report length 5: positions 3 and 4,
    // override and rules, have defaults, and position 5, default, has none. Two elements report 2,
    // as revision is required. A missing key is noticed at the closing brace, here column 41, and
    // a repeated key right after its second name, column 28.
    const ErrorCase cases[] = {
        {R"({"policy_source":"pinned","revision":"1"})", "missing field `policy_id` at line 1 column 41"},
        {rule_without_exit, "missing field `exit` at line 1 column 172"},
        {R"("policy")", "invalid type: string \"policy\", expected struct RoutingPolicyDocument at line 1 column 8"},
        {R"(["p","pinned","1"])", "invalid length 5, expected struct RoutingPolicyDocument with 7 elements at line 1 column 18"},
        {R"(["p","pinned","1",null])",
         "invalid length 5, expected struct RoutingPolicyDocument with 7 elements at line 1 column 23"},
        {R"(["p","pinned"])", "invalid length 2, expected struct RoutingPolicyDocument with 7 elements at line 1 column 14"},
        {R"({"policy_id":"p","policy_source":"manual"})",
         "unknown variant `manual`, expected one of `pinned`, `selector`, `org_default` at line 1 column 41"},
        {R"({"policy_id":"p","policy_source":7})", "expected value at line 1 column 34"},
        {R"({"policy_id":"p","refs":null})", "invalid type: null, expected struct Refs at line 1 column 28"},
        {R"({"policy_id":"p","rules":null})", "invalid type: null, expected a sequence at line 1 column 29"},
        {R"({"policy_id":"p","policy_id":"q"})", "duplicate field `policy_id` at line 1 column 28"},
        {R"({"policy_id":"p","default":"device"})",
         "invalid type: string \"device\", expected internally tagged enum Destination at line 1 column 35"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<RoutingPolicyDocument>(c.text), c.error) << c.text;
    // Six elements: the trailing refs takes its default.
    EXPECT_EQ(read_policy(R"(["p","pinned","1",null,[],["device"]])").refs, Refs{});
    // An empty array is a valid Refs, since both of its lists have defaults.
    EXPECT_EQ(read_policy(R"(["p","pinned","1",null,[],["device"],[]])").refs, Refs{});
}

TEST(RoutingPolicyDocument, RuleAndConditionFaults) {
    struct Case {
        std::string rule_tail;  // after the common head
        std::string_view error;
    };
    const std::string any = R"("match":{"any":[{"all":[{"signal":"s","op":"<","value":1}]}]})";
    // The rule is broken in one place per row. A chain takes only device and key entries, so a
    // peer there is an unknown variant even though the main destination allows it. A condition
    // without a value and one with a null value fail differently: the first is a missing field,
    // the second is a value that is neither number, string nor boolean.
    const Case cases[] = {
        {any + R"(,"exit":"Sticky")", "unknown variant `Sticky`, expected `leaves` or `sticky`"},
        {any + R"(,"exit":"leaves","chain":[{"kind":"peer","device_id":"d","model":"m","endpoint":null}])",
         "unknown variant `peer`, expected `device` or `key`"},
        {R"("exit":"leaves","match":{"any":[{"all":[{"signal":"s","op":"="}]}]})",
         "unknown variant `=`, expected one of `<`, `<=`, `>`, `>=`, `==`, `!=`"},
        {R"("exit":"leaves","match":{"any":[{"all":[{"signal":"s","op":"<"}]}]})", "missing field `value`"},
        {R"("exit":"leaves","match":{"any":[{"all":[{"signal":"s","op":"<","value":null}]}]})",
         "data did not match any variant of untagged enum Scalar"},
        {R"("exit":"leaves","match":{"any":[{"all":[{"signal":"s","op":"<","value":[1]}]}]})",
         "data did not match any variant of untagged enum Scalar"},
        {R"("exit":"leaves","match":{"any":[{"all":[{"signal":"s","op":"<","value":{}}]}]})",
         "data did not match any variant of untagged enum Scalar"},
        {R"("exit":"leaves","match":{"any":[{"all":[["s","<"]]}]})",
         "invalid length 2, expected struct Condition with 3 elements"},
        {R"("exit":"leaves","match":{"any":[[]]})", "invalid length 0, expected struct Group with 1 element"},
        {R"("exit":"leaves","match":[])", "invalid length 0, expected struct Match with 1 element"},
        {R"("exit":"leaves","match":{"all":[]})", "missing field `any`"},
        {R"("exit":"leaves","match":null)", "invalid type: null, expected struct Match"},
    };
    for (const auto& c : cases) {
        const std::string text = policy_with_rule("{" + std::string(kRuleHead) + c.rule_tail + "}");
        // Reading from a parsed value gives the bare message because positions are lost in
        // parsing. The text reader must give the same message followed by the position.
        auto policy = routing_policy_from_value(parsed(text));
        ASSERT_FALSE(policy) << text;
        EXPECT_EQ(policy.error().text(), c.error) << text;
        // From text the same fault carries a position.
        EXPECT_TRUE(read_routing_policy_document(text).error().text().starts_with(std::string(c.error) + " at line 1"))
            << read_routing_policy_document(text).error().text();
    }
    // In array form exit is the seventh element and chain the sixth. Chain has a default, but it
    // cannot be skipped here, because exit comes after it; the missing exit is reported as length
    // 6.
    EXPECT_EQ(value_error<Rule>(R"(["r","n",{"any":[]},5,["device"]])"),
              "invalid length 6, expected struct Rule with 7 elements");
    EXPECT_EQ(value_error<Rule>(R"(["r","n",{"any":[]},5,["device"],[],"leaves"])"), kRead);
}

TEST(RoutingPolicyDocument, HoldMinutesIsAnUnsigned32BitCount) {
    // The upper limit is 4294967295, which is 2 to the power 32 minus 1; one more is refused and
    // does not wrap to 0. A fraction is a wrong type, while -1 is the right type with a value out
    // of range.
    const ErrorCase cases[] = {
        {"0", kRead},
        {"4294967295", kRead},
        {"1.5", "invalid type: floating point `1.5`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) {
        const std::string rule = std::string(R"(["r","n",{"any":[]},)") + std::string(c.text) + R"(,["device"],[],"leaves"])";
        EXPECT_EQ(value_error<Rule>(rule), c.error) << rule;
    }
}

TEST(RoutingPolicyDocument, UnitEnumsFromAParsedValue) {
    // An op may be a string or a map with exactly one key whose value is null. No key or two keys
    // fail on the map itself, before a name is looked at, and {">=":1} fails because the value is
    // not null.
    const ErrorCase cases[] = {
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"<":null,">":null})", "invalid value: map, expected map with a single key"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {R"({">=":1})", "invalid type: integer `1`, expected unit"},
        {R"("=<")", "unknown variant `=<`, expected one of `<`, `<=`, `>`, `>=`, `==`, `!=`"},
        {R"({"<=":null})", kRead},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Op>(c.text), c.error) << c.text;
}

TEST(RoutingPolicyValidity, FirstFaultInRuleOrderIsReported) {
    const std::string good_match = R"({"any":[{"all":[{"signal":"s","op":"<","value":1}]}]})";
    // Builds a rule that reads without error whatever its match contains, so the failures below
    // come from validation and not from reading.
    auto rule = [&](std::string id, std::string match) {
        return R"({"id":")" + id + R"(","name":"n","hold_minutes":1,"to":["device"],"exit":"leaves","match":)" +
               match + "}";
    };
    struct Case {
        std::string rules;
        std::string_view error;  // empty: valid
    };
    // Validation stops at the first problem, taking rules in order and, within a rule, the id
    // before the groups. A second rule "a" with no groups is thus reported as a duplicate. An
    // empty "any" list and a group with an empty "all" share one message, and rule b shows that
    // groups after the first are checked too. A policy without rules is valid.
    const Case cases[] = {
        {rule("a", good_match) + "," + rule("b", good_match), ""},
        {"", ""},
        {rule("a", good_match) + "," + rule("a", good_match), "routing policy has duplicate rule id: a"},
        {rule("a", R"({"any":[]})"), "routing policy rule a has an empty condition group"},
        {rule("a", good_match) + "," + rule("b", R"({"any":[{"all":[{"signal":"s","op":"<","value":1}]},{"all":[]}]})"),
         "routing policy rule b has an empty condition group"},
        // The id is tested before the groups of the same rule.
        {rule("a", good_match) + "," + rule("a", R"({"any":[]})"), "routing policy has duplicate rule id: a"},
        // Rules are visited in order.
        {rule("a", R"({"any":[]})") + "," + rule("b", good_match) + "," + rule("b", good_match),
         "routing policy rule a has an empty condition group"},
    };
    for (const auto& c : cases) {
        const RoutingPolicyDocument policy = read_policy(policy_with_rule(c.rules));
        const auto status = validate_routing_policy(policy);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << c.rules;
        } else {
            ASSERT_FALSE(status) << c.rules;
            EXPECT_EQ(status.error().kind(), qelt_core::ErrorKind::Message);
            EXPECT_EQ(status.error().text(), c.error);
        }
    }
}

TEST(RoutingPolicyDocument, KeyIdsOfAStoredPolicy) {
    // No stored policy gives an empty list, so a caller needs no separate case for it.
    EXPECT_TRUE(policy_key_ids(std::nullopt).empty());
    const auto policy =
        read_policy(R"({"policy_id":"p","policy_source":"pinned","revision":"1","default":["device"],
                        "refs":[["k1","k2"]]})");
    // The ids come from refs, in the order written there. This policy has no rules, so nothing
    // else could have supplied them.
    EXPECT_EQ(policy_key_ids(policy), (std::vector<std::string>{"k1", "k2"}));
}

TEST(PlacementDestination, ReadingRules) {
    // In the array form the kind comes first and is not counted in reported lengths: ["key","k"]
    // has length 1. A peer object may leave out endpoint, but a peer array must give it, as null
    // if need be. Unknown keys in an object are ignored, whereas extra array elements are an
    // error. When several fields are missing, the first in field order is named: key_id before
    // provider.
    const ErrorCase value_cases[] = {
        {R"({"kind":"device","model":"m"})", kRead},
        {R"(["device"])", kRead},
        {R"(["device",null])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"kind":"peer","device_id":"d","model":"m"})", kRead},
        {R"(["peer","d","m"])", "invalid length 2, expected struct variant Destination::Peer with 3 elements"},
        {R"(["peer","d","m",null])", kRead},
        {R"(["peer","d","m","e","x"])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["key","k"])", "invalid length 1, expected struct variant Destination::Key with 3 elements"},
        {R"({"kind":"key","model":"m"})", "missing field `key_id`"},
        {R"({"kind":"key","key_id":"k","model":"m","note":"x"})", "missing field `provider`"},
        {R"({"kind":"Key"})", "unknown variant `Key`, expected one of `device`, `key`, `peer`"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"kind":"key","key_id":1,"provider":"p","model":"m"})", "invalid type: integer `1`, expected a string"},
        {R"({"kind":"peer","device_id":"d","model":"m","endpoint":5})", "invalid type: integer `5`, expected a string"},
        {"null", "invalid type: null, expected internally tagged enum Destination"},
    };
    for (const auto& c : value_cases) EXPECT_EQ(value_error<Destination>(c.text), c.error) << c.text;

    // The message names the type being read, so the chain reader cannot simply pass on the errors
    // of the Destination reader.
    EXPECT_EQ(value_error<ChainDestination>(R"(["key","k"])"),
              "invalid length 1, expected struct variant ChainDestination::Key with 3 elements");
    EXPECT_EQ(value_error<ChainDestination>(R"("device")"),
              "invalid type: string \"device\", expected internally tagged enum ChainDestination");
    // The object ends at column 17, a space follows, and x stands at column 19. Trailing white
    // space would not be the problem; the reader objects to the first other character.
    EXPECT_EQ(read_destination(R"({"kind":"device"} x)").error().text(), "trailing characters at line 1 column 19");
    EXPECT_EQ(*read_chain_destination(R"(["key","k","openai","gpt"])"),
              ChainDestination(KeyDestination{"k", "openai", "gpt"}));
    EXPECT_EQ(*read_chain_destination_from_value(parsed(R"({"kind":"device"})")), ChainDestination(DeviceDestination{}));
}

TEST(PlacementDestination, WritingAndEquality) {
    // The model given for a device is dropped on reading, so it cannot reappear in the output.
    EXPECT_EQ(write_destination(*read_destination(R"({"kind":"device","model":"m"})")), "{\n  \"kind\": \"device\"\n}");
    // The input has model before kind, and the output still follows the fixed field order. The
    // endpoint left out of the input is written as null.
    EXPECT_EQ(write_destination(*read_destination_from_value(parsed(R"({"model":"m","kind":"peer","device_id":"d"})"))),
              R"({
  "kind": "peer",
  "device_id": "d",
  "model": "m",
  "endpoint": null
})");
    EXPECT_EQ(write_chain_destination(KeyDestination{"k", "p", "m"}), R"({
  "kind": "key",
  "key_id": "k",
  "provider": "p",
  "model": "m"
})");

    const Destination peer = PeerDestination{"d", "m", std::nullopt};
    const Destination peer_with_endpoint = PeerDestination{"d", "m", "http://10.0.0.2:8100"};
    // Equality includes the endpoint, unlike the placement key of a peer, which is built from
    // device id and model.
    EXPECT_NE(peer, peer_with_endpoint);
    EXPECT_EQ(Destination(DeviceDestination{}), Destination(DeviceDestination{}));
    // to_destination turns a chain entry into the wider Destination type, which also has the peer
    // kind, and keeps the fields unchanged.
    EXPECT_EQ(to_destination(KeyDestination{"k", "p", "m"}), Destination(KeyDestination{"k", "p", "m"}));
    EXPECT_EQ(to_destination(DeviceDestination{}), Destination(DeviceDestination{}));
    EXPECT_NE(Destination(KeyDestination{"k", "p", "m"}), Destination(KeyDestination{"k", "p", "M"}));

    // A copy owns its strings.
    Destination copy = peer_with_endpoint;
    // assign() changes the string in place instead of putting a new one into the optional. If the
    // copy shared storage with the original, the change would show up in the check below.
    std::get<PeerDestination>(copy).endpoint->assign("changed");
    EXPECT_EQ(*std::get<PeerDestination>(peer_with_endpoint).endpoint, "http://10.0.0.2:8100");
}

}  // namespace
