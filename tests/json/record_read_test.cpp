// Reading records: key kinds, value types, the object and array forms, and their faults,
// from JSON text (with positions) and from parsed values (without).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "helpers.hpp"
#include "test_records.hpp"

namespace {

using namespace json_test;

// One table row: the JSON to read and the exact outcome, which is "ok" when reading succeeds.
struct Case {
    std::string text;
    std::string error;
};

TEST(JsonRecordRead, IntegerKeysCheckTypeAndRange) {
    // A number of the wrong kind is an invalid type, one out of range an invalid value. Even `2.0`
    // and `5e0` count as floating point, and so does `-0`, whose sign an integer would lose.
    // Scalars are reported at their last byte: the ten digits of 4294967296 fill bytes 6 to 15.
    // Arrays and objects are refused before their opening byte is consumed, which is why those
    // rows say column 5 and not 6.
    const Case cases[] = {
        {R"({"n":7})", "ok"},
        {R"({"n":4294967295})", "ok"},
        {R"({"n":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {R"({"n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        {R"({"n":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 8"},
        {R"({"n":5e0})", "invalid type: floating point `5.0`, expected u32 at line 1 column 8"},
        {R"({"n":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
        {R"({"n":1e16})", "invalid type: floating point `1e+16`, expected u32 at line 1 column 9"},
        {R"({"n":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 8"},
        {R"({"n":01})", "invalid number at line 1 column 7"},
        {R"({"n":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
        {R"({"n":{}})", "invalid type: map, expected u32 at line 1 column 5"},
        {R"({"n":null})", "invalid type: null, expected u32 at line 1 column 9"},
        {R"({"n":true})", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
        {R"({"n":x})", "expected value at line 1 column 6"},
        {R"({"n":})", "expected value at line 1 column 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<U32Key>(c.text), c.error) << c.text;
    // The largest 32-bit value must also arrive unchanged; the table shows only that it is
    // accepted.
    EXPECT_EQ(read_ok<U32Key>(R"({"n":4294967295})").n, 4294967295u);
}

TEST(JsonRecordRead, SameFaultFromAParsedValueHasNoPosition) {
    // A lone value in an array is accepted as the record's array form. Surplus elements are worded
    // differently here than from text, because the whole array is already known and its length can
    // be reported.
    const Case cases[] = {
        {R"({"n":2.0})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"n":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"n":"7"})", "invalid type: string \"7\", expected u32"},
        {R"({})", "missing field `n`"},
        {R"([])", "invalid length 0, expected struct U32Key with 1 element"},
        {R"([7,8])", "invalid length 2, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct U32Key"},
        {R"([7])", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<U32Key>(c.text), c.error) << c.text;
}

TEST(JsonRecordRead, FloatKeysTakeAnyNumber) {
    EXPECT_EQ(read_ok<F64Key>(R"({"f":3})").f, 3.0);
    EXPECT_EQ(read_ok<F64Key>(R"({"f":-3})").f, -3.0);
    // The value is compared with a float literal, so `g` must end up as the float nearest to 0.1.
    EXPECT_EQ(read_ok<F64Key>(R"({"f":1,"g":0.1})").g, 0.1f);
    // 1e39 fits a double but exceeds the largest float, about 3.4e38, and becomes infinity without
    // a fault. 1e400 exceeds even a double, so the next check expects the number itself to be
    // refused.
    EXPECT_TRUE(std::isinf(read_ok<F64Key>(R"({"f":1,"g":1e39})").g));
    EXPECT_EQ(text_error<F64Key>(R"({"f":1e400})"), "number out of range at line 1 column 10");
    EXPECT_EQ(text_error<F64Key>(R"({"f":"x"})"), "invalid type: string \"x\", expected f64 at line 1 column 8");
    // `g` may be absent, as the first reads show, but an explicit null does not count as absent.
    EXPECT_EQ(text_error<F64Key>(R"({"f":1,"g":null})"), "invalid type: null, expected f32 at line 1 column 15");
}

TEST(JsonRecordRead, ObjectFormKeys) {
    const Case cases[] = {
        {R"({})", "missing field `n` at line 1 column 2"},
        {"{\n  }", "missing field `n` at line 2 column 3"},
        {R"({"n":1,"n":2})", "duplicate field `n` at line 1 column 10"},
        {R"({"x":{"deep":[1,2,{"a":null}]},"n":3,"x":1})", "ok"},
        {R"("7")", "invalid type: string \"7\", expected struct U32Key at line 1 column 3"},
        {R"(null)", "invalid type: null, expected struct U32Key at line 1 column 4"},
        {R"({"n":7} x)", "trailing characters at line 1 column 9"},
        {R"({"n":7}
)", "ok"},
        {R"({"n" 7})", "expected `:` at line 1 column 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<U32Key>(c.text), c.error) << c.text;
}

TEST(JsonRecordRead, UnknownKeysRefusedListTheKeys) {
    // The refusal comes as soon as the key is read, before its value: the name `payload` with its
    // quotes ends at byte 10. The wording follows the number of declared keys: one name alone, two
    // joined by "or", more after "one of", and a phrase of its own for a record without keys.
    EXPECT_EQ(text_error<OneKey>(R"({"payload":{"pipeline_id":"p"}})"),
              "unknown field `payload`, expected `pipeline_id` at line 1 column 10");
    EXPECT_EQ(text_error<TwoKeys>(R"({"c":1})"), "unknown field `c`, expected `a` or `b` at line 1 column 4");
    EXPECT_EQ(text_error<StartServing>(R"({"area":1})"),
              "unknown field `area`, expected one of `pipeline_id`, `port`, `host`, `model_display_name` at line 1 "
              "column 7");
    EXPECT_EQ(text_error<Empty>(R"({"verbose":true})"), "unknown field `verbose`, there are no fields at line 1 column 10");
    EXPECT_EQ(text_error<Empty>(R"({})"), "ok");
    // From a parsed value the keys are met in byte order.
    EXPECT_EQ(value_error<StartServing>(R"({"pipeline_id":1,"zone":2})"), "invalid type: integer `1`, expected a string");
    // `area` sorts before `host`, so the unknown key is reported although the wrongly typed `host`
    // stands first in the text.
    EXPECT_EQ(value_error<StartServing>(R"({"host":5,"area":1,"pipeline_id":"p"})"),
              "unknown field `area`, expected one of `pipeline_id`, `port`, `host`, `model_display_name`");
}

TEST(JsonRecordRead, DefaultsAreComputedOnlyForAbsentKeys) {
    auto s = read_ok<StartServing>(R"({"pipeline_id":"p"})");
    EXPECT_EQ(s.port, 8100);
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.model_display_name, "quorvane-model");
    EXPECT_EQ(read_ok<StartServing>(R"({"pipeline_id":"p","port":9000})").port, 9000);
    // Null is a value that is present, so it is refused by type and does not bring in the default
    // 8100.
    EXPECT_EQ(value_error<StartServing>(R"({"pipeline_id":"p","port":null})"), "invalid type: null, expected u16");
    // 65536 is one more than a 16-bit field can hold; it must be refused, not wrapped to 0.
    EXPECT_EQ(value_error<StartServing>(R"({"pipeline_id":"p","port":65536})"),
              "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(value_error<StartServing>(R"({"pipeline_id":"p","port":8100.0})"),
              "invalid type: floating point `8100.0`, expected u16");
    EXPECT_EQ(value_error<StartServing>(R"({"pipeline_id":"p","host":null})"), "invalid type: null, expected a string");
}

TEST(JsonRecordRead, ArrayFormSettlesMissingPositions) {
    // Each position of this record is required, so three elements are too few and the fault is
    // placed at the closing bracket. A fifth element and a comma with nothing after it are told
    // apart, though both are noticed at byte 22.
    const Case journal[] = {
        {R"(["2.0.0","2.1.0","pending",1])", "ok"},
        {R"(["2.0.0","2.1.0","pending"])", "invalid length 3, expected struct Journal with 4 elements at line 1 column 27"},
        {R"([])", "invalid length 0, expected struct Journal with 4 elements at line 1 column 2"},
        {R"(["a","b","pending",1,2])", "trailing characters at line 1 column 22"},
        {R"(["a","b","pending",1,])", "trailing comma at line 1 column 22"},
    };
    for (const auto& c : journal) EXPECT_EQ(text_error<Journal>(c.text), c.error) << c.text;
    // From a parsed value the fault gives the full length, 5, where the text reader stops at the
    // first extra element.
    EXPECT_EQ(value_error<Journal>(R"(["a","b","pending",1,2])"), "invalid length 5, expected fewer elements in array");

    // Positions with a default may be missing; the one named is the next required position.
    EXPECT_EQ(text_error<Policy>(R"(["p","pinned","r"])"),
              "invalid length 5, expected struct RoutingPolicyDocument with 7 elements at line 1 column 18");
    EXPECT_EQ(text_error<Policy>(R"(["p","pinned","r",null])"),
              "invalid length 5, expected struct RoutingPolicyDocument with 7 elements at line 1 column 23");
    // Here position 2 is already required, so the number reported happens to equal the number
    // given.
    EXPECT_EQ(text_error<Policy>(R"(["p","pinned"])"),
              "invalid length 2, expected struct RoutingPolicyDocument with 7 elements at line 1 column 14");
    // Only position 6, `refs`, is missing and falls back to its default. The null at position 3
    // leaves the override without a value.
    auto six = read_ok<Policy>(R"(["p","pinned","r",null,[],{"kind":"device"}])");
    EXPECT_TRUE(six.refs.key_ids.empty());
    EXPECT_FALSE(six.override_to.has_value());
    // An optional key without a default needs its position, null giving none.
    EXPECT_EQ(text_error<Destination>(R"(["peer","d","m"])"),
              "invalid length 2, expected struct variant Destination::Peer with 3 elements at line 1 column 16");
    EXPECT_EQ(text_error<Destination>(R"(["peer","d","m",null])"), "ok");
}

TEST(JsonRecordRead, NestedRecordsListsAndNull) {
    auto p = read_ok<Policy>(R"({"policy_id":"p","policy_source":"pinned","revision":"r","default":{"kind":"device"}})");
    EXPECT_TRUE(p.rules.empty());
    EXPECT_FALSE(p.override_to.has_value());
    // The empty array is the array form of `Refs`; its positions may be missing, so it reads as a
    // default record. Null is fine for `override`, which is optional, but the checks below refuse
    // it for `refs` and `rules`, which merely have defaults.
    EXPECT_EQ(read_ok<Policy>(R"({"policy_id":"p","policy_source":"pinned","revision":"r","override":null,)"
                              R"("default":{"kind":"device"},"refs":[]})")
                  .refs.key_ids.size(),
              0u);
    EXPECT_EQ(value_error<Policy>(R"({"policy_id":"p","policy_source":"pinned","revision":"r","default":{"kind":"device"},)"
                                  R"("refs":null})"),
              "invalid type: null, expected struct Refs");
    EXPECT_EQ(value_error<Policy>(R"({"policy_id":"p","policy_source":"pinned","revision":"r","default":{"kind":"device"},)"
                                  R"("rules":null})"),
              "invalid type: null, expected a sequence");
    // `default` is absent as well, but the fault names `policy_id`.
    EXPECT_EQ(text_error<Policy>(R"({"policy_source":"pinned","revision":"r"})"),
              "missing field `policy_id` at line 1 column 41");
    // This text also lacks `default`, yet the bad variant is reported, because it is met at byte
    // 41, before the object closes.
    EXPECT_EQ(text_error<Policy>(R"({"policy_id":"p","policy_source":"manual","revision":"r"})"),
              "unknown variant `manual`, expected one of `pinned`, `selector`, `org_default` at line 1 column 41");
}

TEST(JsonRecordRead, FixedArraysAndSizes) {
    EXPECT_EQ(text_error<ImagePrep>(R"({"width":1,"mean":[0,0,0]})"), "ok");
    // Too few elements show only at the closing bracket, byte 23. With four, reading stops at the
    // fourth one, byte 26, because three are already filled.
    EXPECT_EQ(text_error<ImagePrep>(R"({"width":1,"mean":[1,2]})"),
              "invalid length 2, expected an array of length 3 at line 1 column 23");
    EXPECT_EQ(text_error<ImagePrep>(R"({"width":1,"mean":[1,2,3,4]})"), "trailing characters at line 1 column 26");
    EXPECT_EQ(text_error<ImagePrep>(R"({"width":1,"mean":0})"),
              "invalid type: integer `0`, expected an array of length 3 at line 1 column 19");
    EXPECT_EQ(value_error<ImagePrep>(R"({"width":1,"mean":[1,2,3,4]})"),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(text_error<Manifest>(R"({"input":"x","top_k":2.0})"),
              "invalid type: floating point `2.0`, expected usize at line 1 column 24");
    EXPECT_EQ(text_error<Manifest>(R"({"input":"x","top_k":-1})"),
              "invalid value: integer `-1`, expected usize at line 1 column 23");
    EXPECT_EQ(text_error<Manifest>(R"({"labels":[]})"), "missing field `input` at line 1 column 13");
    // The array form honours defaults too: one element gives `input`, and `top_k` keeps its 5. The
    // empty array below fails, since position 0 is required.
    EXPECT_EQ(read_ok<Manifest>(R"(["image"])").top_k, 5u);
    EXPECT_EQ(text_error<Manifest>(R"([])"),
              "invalid length 0, expected struct ClassifierManifest with 3 elements at line 1 column 2");
    EXPECT_EQ(read_ok<Manifest>(R"({"input":"x"})").top_k, 5u);
}

TEST(JsonRecordRead, UnitEnums) {
    // From text, input that starts neither a string nor an object is a syntax fault at its first
    // byte, so 5 and null get the same message. An unknown name is refused at its closing quote:
    // column 8 when bare, column 9 inside an object, where the brace comes first.
    const Case from_text[] = {
        {R"("sticky")", "ok"},
        {R"({"sticky":null})", "ok"},
        {R"( { "sticky" : null } )", "ok"},
        {R"({"sticky":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
        {R"("Sticky")", "unknown variant `Sticky`, expected `leaves` or `sticky` at line 1 column 8"},
        {R"({"Sticky":null})", "unknown variant `Sticky`, expected `leaves` or `sticky` at line 1 column 9"},
        {R"(5)", "expected value at line 1 column 1"},
        {R"(null)", "expected value at line 1 column 1"},
        {R"({})", "expected value at line 1 column 2"},
        // A syntax error counts its offending byte as read: here the comma before the second member.
        {R"({"sticky":null,"leaves":null})", "expected value at line 1 column 15"},
        {R"({"sticky":null)", "EOF while parsing an object at line 1 column 14"},
    };
    for (const auto& c : from_text) EXPECT_EQ(text_error<Exit>(c.text), c.error) << c.text;
    // With the value already parsed, the reader can see its type and the number of keys, so the
    // same mistakes get other words: two keys break the single-key rule instead of failing at a
    // comma.
    const Case from_value[] = {
        {R"("sticky")", "ok"},
        {R"({"sticky":null})", "ok"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"leaves":null,"sticky":null})", "invalid value: map, expected map with a single key"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
        {R"({"sticky":1})", "invalid type: integer `1`, expected unit"},
        {R"("x")", "unknown variant `x`, expected `leaves` or `sticky`"},
    };
    for (const auto& c : from_value) EXPECT_EQ(value_error<Exit>(c.text), c.error) << c.text;
    EXPECT_EQ(read_ok<Exit>(R"({"sticky":null})"), Exit::Sticky);
    // The object form of an enum also works inside a record, and the unknown key `note` is
    // ignored.
    EXPECT_EQ(read_ok<Journal>(R"({"from":"a","to":"b","phase":{"rolled_back":null},"attempts":4,"note":1})").phase,
              UpdatePhase::RolledBack);
    EXPECT_EQ(text_error<Journal>(R"({"from":"a","to":"b","phase":"Pending","attempts":1})"),
              "unknown variant `Pending`, expected `pending` or `rolled_back` at line 1 column 38");
    // Null for an enum fails at its first byte, 30, unlike null for an integer key, which is read
    // to its end before being refused.
    EXPECT_EQ(text_error<Journal>(R"({"from":"a","to":"b","phase":null,"attempts":1})"),
              "expected value at line 1 column 30");
    EXPECT_EQ(text_error<Journal>(R"({"from":"a","to":"b","attempts":1})"), "missing field `phase` at line 1 column 34");
}

}  // namespace
