// Reading variant records: tagged on "kind", untagged shapes, externally tagged messages.
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "test_records.hpp"

namespace {

using namespace json_test;
using qelt_core::json::to_compact_json;

// One input and the fault it must give; "ok" stands for a read that succeeds. The messages are
// compared whole, so a change of wording or of column fails the test.
struct Case {
    std::string text;
    std::string error;
};

TEST(JsonTaggedRead, KindMayStandAnywhere) {
    const KeyDest expected{"k", "p", "m"};
    // The tag stands first, last and in the middle. The array form has no keys: its first element
    // is the tag and the rest fill the fields in the order key_id, provider, model.
    for (const char* text : {R"({"kind":"key","key_id":"k","provider":"p","model":"m"})",
                             R"({"key_id":"k","provider":"p","model":"m","kind":"key"})",
                             R"({"key_id":"k","kind":"key","provider":"p","model":"m"})", R"(["key","k","p","m"])"}) {
        auto d = read_ok<Destination>(text);
        // std::get throws on the wrong alternative, so the variant is checked first and the input
        // shown on a mismatch.
        ASSERT_TRUE(std::holds_alternative<KeyDest>(d)) << text;
        EXPECT_EQ(std::get<KeyDest>(d), expected) << text;
    }
}

TEST(JsonTaggedRead, FaultsFromText) {
    // The column tells which step failed. A fault in the tag is reported where the tag is read:
    // the unknown "Key" ends at column 13 and the second kind key at column 20. A fault in the
    // variant's own fields is reported at the end of the record, so the repeated key_id gives 67,
    // the closing brace, although that key ends at 62. A syntax fault points at the offending
    // byte, as with the brace at column 60. Lengths leave out the tag: ["device",null] has length
    // 1.
    const Case cases[] = {
        {R"({"kind":"device","model":"x"})", "ok"},
        {R"(["device"])", "ok"},
        {R"(["device",null])", "invalid length 1, expected 0 elements in sequence at line 1 column 15"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        {R"({"key_id":"k"})", "missing field `kind` at line 1 column 14"},
        {R"({"kind":"key","kind":"key"})", "duplicate field `kind` at line 1 column 20"},
        {R"({"kind":"Key"})", "unknown variant `Key`, expected one of `device`, `key`, `peer` at line 1 column 13"},
        {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
        {R"([3])", "invalid type: integer `3`, expected variant identifier at line 1 column 2"},
        {R"("device")", "invalid type: string \"device\", expected internally tagged enum Destination at line 1 column 8"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum Destination at line 1 column 1"},
        {R"({"kind":"key","model":"m"})", "missing field `key_id` at line 1 column 26"},
        {R"({"kind":"key","key_id":"k","model":"m"})", "missing field `provider` at line 1 column 39"},
        {R"({"kind":"key","key_id":"k","provider":"p","model":"m","note":1})", "ok"},
        {R"(["peer","a","b","c","d"])", "invalid length 4, expected 3 elements in sequence at line 1 column 24"},
        {R"({"kind":"key","key_id":"k","provider":"p","model":"m","key_id":"j"})",
         "duplicate field `key_id` at line 1 column 67"},
        {R"({"kind":"key","key_id":"k","provider":"p","model":"m","x":[})", "expected value at line 1 column 60"},
    };
    // When several fields are absent only the first is named: the key record without key_id and
    // provider reports key_id.
    for (const auto& c : cases) EXPECT_EQ(text_error<Destination>(c.text), c.error) << c.text;
}

// With the tag first the keys after it are read straight into their variant; what that read
// lets through must be what the read of the held keys gives, which builds every value.
TEST(JsonTaggedRead, TagFirstReadsAsTheHeldKeysDo) {
    // Gives the given number of arrays, each inside the one before: nested(2) is [[]].
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The record itself counts as one level, so 126 arrays reach depth 127 and pass, while 127
    // reach 128 and fail. The text before the arrays is 21 bytes long, which puts the 127th
    // opening bracket at column 148. Reading straight into the variant must also keep the late
    // position of field faults: the integer 5 for device_id stands at column 28 but is reported at
    // the closing brace, column 41.
    const Case cases[] = {
        {R"({"kind":"peer","device_id":"d","model":"m","x":{"y":[1,{}]}})", "ok"},
        // An ignored key nests as deep as a built value may, and one level deeper.
        {R"({"kind":"device","x":)" + nested(126) + "}", "ok"},
        {R"({"kind":"device","x":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 148"},
        {R"({"kind":"peer","device_id":"d","model":"m","kind":"peer"})", "duplicate field `kind` at line 1 column 49"},
        {R"({"kind":"peer","device_id":5,"model":"m"})", "invalid type: integer `5`, expected a string at line 1 column 41"},
        {R"({"kind":"peer","device_id":"d"})", "missing field `model` at line 1 column 31"},
        {R"({"kind":"peer","device_id":"d","model":"m",})", "trailing comma at line 1 column 44"},
        {R"({"kind":"peer" "device_id":"d","model":"m"})", "expected `,` or `}` at line 1 column 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Destination>(c.text), c.error) << c.text;

    // Repeated keys in a value the variant holds: the last one wins, as it does with the tag last.
    const auto first = read_ok<Annotation>(R"({"kind":"note","data":{"b":1,"a":[true],"b":2}})");
    const auto last = read_ok<Annotation>(R"({"data":{"b":1,"a":[true],"b":2},"kind":"note"})");
    // Comparing the two reads ties the direct path to the held one; the text below then fixes what
    // both must give, so they cannot agree on a wrong result.
    EXPECT_EQ(std::get<Note>(first).data, std::get<Note>(last).data);
    EXPECT_EQ(to_compact_json(std::get<Note>(first).data), R"({"a":[true],"b":2})");
}

TEST(JsonTaggedRead, FaultsOfTheVariantTakeThePositionWhereTheEnclosingRecordStops) {
    const std::string head = R"({"policy_id":"p","policy_source":"pinned","revision":"r","default":)";
    const std::string missing = head + R"({"kind":"key","key_id":"k","model":"m"},"rules":[])" + "}";
    // find gives the offset, counted from 0, of the brace that closes the default record, and
    // adding 1 turns it into a column counted from 1.
    EXPECT_EQ(text_error<Policy>(missing), "missing field `provider` at line 1 column " +
                                               std::to_string(missing.find("},\"rules\"") + 1));
    // The array form stops one byte later: the expected column is the size of the whole text,
    // which is the policy's closing brace and not the bracket before it.
    const std::string last = head + R"(["device",1]})";
    EXPECT_EQ(text_error<Policy>(last), "invalid length 1, expected 0 elements in sequence at line 1 column " +
                                            std::to_string(last.size()));
}

TEST(JsonTaggedRead, FaultsFromAParsedValue) {
    // A parsed value no longer knows where it stood in the text, so these messages carry no
    // position. The peer array with two elements fails although the endpoint may be left out of an
    // object: the array form wants all 3 elements here.
    const Case cases[] = {
        {R"({"kind":"device","x":1})", "ok"},
        {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"([])", "missing field `kind`"},
        {R"({})", "missing field `kind`"},
        {R"(["device",null])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["peer","d","m"])", "invalid length 2, expected struct variant Destination::Peer with 3 elements"},
        {R"(["peer","a","b","c","d"])", "invalid length 4, expected 3 elements in sequence"},
        {R"("device")", "invalid type: string \"device\", expected internally tagged enum Destination"},
        {R"({"kind":"key","key_id":"k","model":"m"})", "missing field `provider`"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error<Destination>(c.text), c.error) << c.text;
    // A number is refused as the tag when a pipeline is read by itself. The same record is
    // accepted as a stored pipeline, in the untagged test below.
    EXPECT_EQ(value_error<Pipeline>(R"({"kind":2,"pipeline_id":"p","model_name":"m"})"),
              "invalid type: integer `2`, expected variant identifier");
    EXPECT_EQ(value_error<Pipeline>(R"(["language_model","p"])"),
              "invalid length 1, expected struct variant Pipeline::LanguageModel with 4 elements");
}

TEST(JsonTaggedRead, PeerEndpointIsOptional) {
    // A missing endpoint reads as empty and is written back as null, so the output has one key
    // more than the input.
    auto peer = read_ok<Destination>(R"({"kind":"peer","device_id":"d","model":"m"})");
    EXPECT_FALSE(std::get<PeerDest>(peer).endpoint.has_value());
    EXPECT_EQ(to_compact_json(peer), R"({"kind":"peer","device_id":"d","model":"m","endpoint":null})");
    // The device variant has no fields: the model key is ignored on reading and is therefore gone
    // from the output.
    EXPECT_EQ(to_compact_json(read_ok<Destination>(R"({"kind":"device","model":"x"})")), R"({"kind":"device"})");
}

TEST(JsonUntaggedRead, StoredPipelinesInPlainOrWrappedForm) {
    // The entry holds its pipeline one level down, beside an installed key that does not get in
    // the way of the match.
    const std::string wrapped =
        R"({"pipelines":[{"pipeline":{"kind":"image_classifier","pipeline_id":"p","model_name":"m"},"installed":true}]})";
    auto d = read_ok<Desired>(wrapped);
    ASSERT_EQ(d.pipelines.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Wrapped>(d.pipelines[0]));
    EXPECT_EQ(to_compact_json(std::get<Wrapped>(d.pipelines[0]).pipeline),
              R"({"kind":"image_classifier","pipeline_id":"p","model_name":"m"})");

    // An untagged entry is tried against each shape, and a failed try gives one common message in
    // place of the shape's own fault. That message stands at the byte after the entry:
    // {"pipeline":5} ends at column 28 and the fault is at 29. Malformed JSON is no mismatch and
    // keeps its own message and column, as in the row with expected value at 27. A bad pipeline
    // key does no harm when the plain form fits. An absent pipelines or routing key is fine, but
    // an explicit null is a fault.
    const Case cases[] = {
        {R"({"pipelines":[{"kind":"image_classifier","pipeline_id":"p","model_name":"m","pipeline":5}]})", "ok"},
        {R"({"pipelines":[{"kind":2,"pipeline_id":"p","model_name":"m"}]})", "ok"},
        {R"({"pipelines":[["language_model","p","m"]]})", "ok"},
        {R"({"pipelines":[{"pipeline":5}]})",
         "data did not match any variant of untagged enum Stored at line 1 column 29"},
        {R"({"pipelines":[{"kind":4,"pipeline_id":"p","model_name":"m"}]})",
         "data did not match any variant of untagged enum Stored at line 1 column 60"},
        {R"({"pipelines":[["pipeline",1]]})", "data did not match any variant of untagged enum Stored at line 1 column 29"},
        {R"({"pipelines":[{"pipeline":}]})", "expected value at line 1 column 27"},
        {R"({"pipelines":null})", "invalid type: null, expected a sequence at line 1 column 17"},
        {R"({"routing":null})", "invalid type: null, expected internally tagged enum Route at line 1 column 15"},
        {R"(null)", "invalid type: null, expected struct DesiredState at line 1 column 4"},
        {R"({})", "ok"},
        {R"([])", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Desired>(c.text), c.error) << c.text;

    // The checks above show only that these entries are accepted; here the shape and the variant
    // chosen are checked too. Tag 2 selects the classifier.
    auto indexed = read_ok<Desired>(R"({"pipelines":[{"kind":2,"pipeline_id":"p","model_name":"m"}]})");
    EXPECT_TRUE(std::holds_alternative<Classifier>(std::get<Pipeline>(indexed.pipelines[0])));
    // The array stops after the two names, so the optional settings must come out empty and not
    // make the read fail.
    auto array_form = read_ok<Desired>(R"({"pipelines":[["language_model","p","m"]]})");
    const auto& lm = std::get<LanguageModel>(std::get<Pipeline>(array_form.pipelines[0]));
    EXPECT_FALSE(lm.engine.n_ctx.has_value());
    EXPECT_FALSE(lm.serving.has_value());
}

TEST(JsonUntaggedRead, ScalarShapesInOrder) {
    // The number is held as floating point, so 80 comes back as 80.0, while a quoted 80 stays a
    // string. No shape may convert between the two.
    EXPECT_EQ(to_compact_json(read_ok<Scalar>("80")), "80.0");
    EXPECT_EQ(to_compact_json(read_ok<Scalar>(R"("80")")), R"("80")");
    EXPECT_EQ(to_compact_json(read_ok<Scalar>("true")), "true");
    for (const char* text : {"null", "[]", "{}"}) {
        // The fault stands at the last byte of the text, so the column equals its length: 4 for
        // null and 2 for the empty array and object.
        EXPECT_EQ(text_error<Scalar>(text), std::string("data did not match any variant of untagged enum Scalar at line 1 column ") +
                                                std::to_string(std::string_view(text).size()));
        EXPECT_EQ(value_error<Scalar>(text), "data did not match any variant of untagged enum Scalar");
    }
}

TEST(JsonExternalRead, Requests) {
    // A variant without fields may be a bare string or a key with null; SetServing needs its key
    // and takes its fields as an object or an array. The object must hold exactly one member.
    // Field faults stand where they are met, unlike those of a tagged record: the second serve is
    // reported at the end of its key, column 56. Too few array elements give a length fault, but
    // too many give trailing characters at the first extra one, column 28.
    const Case cases[] = {
        {R"("Status")", "ok"},
        {R"({"Status":null})", "ok"},
        {" { \"Status\" : null } ", "ok"},
        {R"("status")", "unknown variant `status`, expected one of `Status`, `Reload`, `SetServing` at line 1 column 8"},
        {R"({"SetServing":{"serve":true,"pipeline_id":"pl-7","extra":[1,{"a":2}]}})", "ok"},
        {R"({"SetServing":["pl-7",false]})", "ok"},
        {R"({"SetServing":["pl-7"]})",
         "invalid length 1, expected struct variant Request::SetServing with 2 elements at line 1 column 22"},
        {R"({"SetServing":["pl-7",true,1]})", "trailing characters at line 1 column 28"},
        {R"({"SetServing":{"pipeline_id":"pl-7","serve":true,"serve":false}})",
         "duplicate field `serve` at line 1 column 56"},
        {R"({"SetServing":{}})", "missing field `pipeline_id` at line 1 column 16"},
        {R"({"SetServing":5})",
         "invalid type: integer `5`, expected struct variant Request::SetServing at line 1 column 15"},
        // A syntax error counts its offending byte as read: here the comma before the second member.
        {R"({"Status":null,"Reload":null})", "expected value at line 1 column 15"},
        {R"({"Status":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
        {R"({"Status":null)", "EOF while parsing an object at line 1 column 14"},
        {R"({})", "expected value at line 1 column 2"},
        {R"({1:null})", "key must be a string at line 1 column 2"},
        {R"("SetServing")", "invalid type: unit variant, expected struct variant at line 1 column 12"},
        {R"([])", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\"Reload\"   ", "ok"},
        {"\"Reload\" x", "trailing characters at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Request>(c.text), c.error) << c.text;
    auto set = read_ok<Request>(R"({"SetServing":["pl-7",false]})");
    // The array form is written as an object with named fields, and {"Status":null} as a bare
    // string, so reading and writing do not keep the form of the input.
    EXPECT_EQ(to_compact_json(set), R"({"SetServing":{"pipeline_id":"pl-7","serve":false}})");
    EXPECT_EQ(to_compact_json(read_ok<Request>(R"({"Status":null})")), R"("Status")");
    EXPECT_EQ(value_error<Request>(R"("SetServing")"), "invalid type: unit variant, expected struct variant");
    // From a value the message leaves out the name of the variant, which the read from text
    // includes.
    EXPECT_EQ(value_error<Request>(R"({"SetServing":1})"), "invalid type: integer `1`, expected struct variant");
}

TEST(JsonExternalRead, Responses) {
    EXPECT_EQ(text_error<Response>(R"("Ok")"), "ok");
    EXPECT_EQ(text_error<Response>(R"({"Ok":null})"), "ok");
    // Ok carries nothing and may stand as a bare string; Err must carry a string, so its bare name
    // is refused.
    EXPECT_EQ(text_error<Response>(R"("Err")"), "invalid type: unit variant, expected newtype variant at line 1 column 5");
    EXPECT_EQ(text_error<Response>(R"({"Err":5})"), "invalid type: integer `5`, expected a string at line 1 column 8");
    // The line feed has to leave as an escape and come back as one character, so that a message of
    // several lines stays on one line of compact JSON.
    Response err{std::string("line one\nline two")};
    EXPECT_EQ(to_compact_json(err), R"({"Err":"line one\nline two"})");
    EXPECT_EQ(std::get<std::string>(read_ok<Response>(to_compact_json(err))), "line one\nline two");
}

}  // namespace
