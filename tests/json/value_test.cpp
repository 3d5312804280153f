// The parsed JSON value: building, finding, pointers and reading records out of it.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "test_records.hpp"

namespace {

using namespace qelt_core::json;

// Object sorts its keys by byte, so b, a, c go in and a, b, c come out. Indexing an existing key
// replaces its value in place: a changes from "x" to 2.5 and keeps a single entry.
TEST(JsonValue, ObjectsKeepByteOrderWhenBuilt) {
    Object o{{"b", 1}, {"a", "x"}};
    o.insert_or_assign("c", Value(true));
    o["a"] = Value(2.5);
    EXPECT_EQ(to_compact_json(Value(o)), R"({"a":2.5,"b":1,"c":true})");
    // erase reports whether the key was there, hence true and then false for the same key. take
    // hands the value out and drops the entry, which leaves only a.
    EXPECT_TRUE(o.erase("b"));
    EXPECT_FALSE(o.erase("b"));
    EXPECT_EQ(o.take("c"), Value(true));
    EXPECT_EQ(to_compact_json(Value(o)), R"({"a":2.5})");
}

TEST(JsonValue, PointerAndIntegers) {
    auto v = parse_json(R"({"telemetry":{"interval_seconds":30},"list":[{"a~b":1}],"neg":-4})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v->pointer("/telemetry/interval_seconds")->as_u64(), 30u);
    // In a JSON pointer ~0 stands for a tilde, so a~0b finds the key a~b. The 0 before it is an
    // index into the list.
    EXPECT_EQ(*v->pointer("/list/0/a~0b")->as_u64(), 1u);
    // A path that leads nowhere gives a null pointer, whether an index is past the end or a key on
    // the way is absent.
    EXPECT_EQ(v->pointer("/list/1"), nullptr);
    EXPECT_EQ(v->pointer("/missing/x"), nullptr);
    EXPECT_EQ(*v->find("neg")->as_i64(), -4);
    // Equality goes by the number and not by the type it was built from, while a negative number
    // is held as I64.
    EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
    EXPECT_EQ(Value(-5).kind(), Value::Kind::I64);
}

TEST(JsonValue, RecordsReadFromAValueAndBack) {
    auto v = parse_json(R"({"kind":"cloud","provider":"p","model":"m"})");
    ASSERT_TRUE(v.has_value());
    auto route = from_json_value<json_test::Route>(*v);
    ASSERT_TRUE(route.has_value()) << route.error().text();
    EXPECT_EQ(to_json_value(*route), *v);
    auto copy = from_json_value<Value>(*v);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, *v);
}

TEST(JsonValue, BufferedObjectsAreNormalisedWhenHeldAsValues) {
    // The any-value key of a tagged record is read from the buffered entries: it still holds
    // each key once, the last one given, in byte order.
    auto note = json_test::read_ok<json_test::Annotation>(R"({"data":{"b":1,"a":[{"y":1,"x":2}],"b":3},"kind":"note"})");
    EXPECT_EQ(to_compact_json(note), R"({"kind":"note","data":{"a":[{"x":2,"y":1}],"b":3}})");
    // The repeated key is reported at the closing brace, column 33, and not at the second data
    // key, which ends at column 30.
    EXPECT_EQ(json_test::text_error<json_test::Annotation>(R"({"kind":"note","data":1,"data":2})"),
              "duplicate field `data` at line 1 column 33");
}

TEST(JsonValue, LeadingMembersAreReadAsFarAsTheyAreFound) {
    struct Case {
        std::string text;
        bool read;
        std::string id;    // compact text of the value found, "null" when absent
        std::string type;
    };
    const Case cases[] = {
        // Found before the malformed rest, which is never looked at.
        {R"({"id":"a","type":"T","x":[)", true, R"("a")", R"("T")"},
        {R"( {"x":{"y":[1,2]},"type":"T"} )", true, "null", R"("T")"},
        {R"({"type":{"k":[1]},"type":"U","id":7})", true, "7", R"({"k":[1]})"},
        {R"({})", true, "null", "null"},
        {R"([{"type":"T"}])", false, "", ""},
        {R"("type")", false, "", ""},
        {R"({"x":[1,],"type":"T"})", false, "", ""},
        {R"({"id":[)", false, "", ""},
        {"", false, "", ""},
    };
    // values[i] receives the member named keys[i]. A repeated key keeps its first value here,
    // unlike in a built value: type stays {"k":[1]} although "U" follows.
    static constexpr std::string_view keys[] = {"id", "type"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value values[2];
        ASSERT_EQ(read_leading_members(c.text, keys, values), c.read);
        // After a failed read the contents of values are left unchecked, so callers have no
        // promise about them.
        if (!c.read) continue;
        EXPECT_EQ(to_compact_json(values[0]), c.id);
        EXPECT_EQ(to_compact_json(values[1]), c.type);
    }
}

TEST(JsonEscapeHatches, ConvertedAndHandWrittenForms) {
    auto entries = json_test::read_ok<std::vector<json_test::PipelineEntry>>(
        R"([{"pipeline":{"kind":"image_classifier","pipeline_id":"p","model_name":"m"}},)"
        R"({"kind":"audio_classifier","pipeline_id":"q","model_name":"n"}])");
    // The wrapped and the plain entry are both written in the plain form.
    EXPECT_EQ(to_compact_json(entries),
              R"([{"kind":"image_classifier","pipeline_id":"p","model_name":"m"},)"
              R"({"kind":"audio_classifier","pipeline_id":"q","model_name":"n"}])");
    auto release = json_test::read_ok<json_test::Release>(R"({"version":"2.1"})");
    EXPECT_EQ(release.version.minor, 1);
    EXPECT_EQ(to_compact_json(release), R"({"version":"2.1"})");
    // The conversion fault stands at the record's closing brace, column 15, not at the space after
    // it. Read from a value, the same fault has no position.
    EXPECT_EQ(json_test::text_error<json_test::Release>(R"({"version":"x"} )"), "invalid version at line 1 column 15");
    EXPECT_EQ(json_test::value_error<json_test::Release>(R"({"version":"x"})"), "invalid version");
}

}  // namespace
