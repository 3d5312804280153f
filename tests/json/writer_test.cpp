// Writing: the two layouts, string escapes, float texts and the keys that are left out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "test_records.hpp"

namespace {

using namespace qelt_core::json;

TEST(JsonWriter, FloatTexts) {
    struct F64Case {
        double value;
        std::string text;
    };
    // Each number gets the shortest digits that read back to it, and a whole number keeps .0 so
    // that it still looks like a float. The layout turns to an exponent at the ends of a range:
    // 1e15 is written out and 1e16 is not, 0.00001 is written out and 0.000001 becomes 1e-6. A
    // positive exponent has a plus sign. Minus zero keeps its sign, and NaN and the infinities,
    // which JSON cannot express, become null.
    const F64Case f64_cases[] = {
        {100.0, "100.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {0.000025, "0.000025"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {-1.0, "-1.0"},
        {123.456, "123.456"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {1234567890123456789.0, "1.2345678901234568e+18"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : f64_cases) EXPECT_EQ(to_compact_json(c.value), c.text) << c.text;
    struct F32Case {
        float value;
        std::string text;
    };
    // A float must be written from its own precision: widened to double first, 0.1f would come out
    // as 0.10000000149011612. The range differs from that of double too: 1e13f already takes an
    // exponent, while 1e-6f is still written out.
    const F32Case f32_cases[] = {
        {0.1f, "0.1"},
        {0.48f, "0.48"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {16777216.0f, "16777216.0"},
        {-1.0f, "-1.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : f32_cases) EXPECT_EQ(to_compact_json(c.value), c.text) << c.text;
}

TEST(JsonWriter, FloatTextsReadBackToTheSameValue) {
    for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-9, 6.02214076e23, 1e-5, 9.999999999999999e15}) {
        auto back = parse_json(to_compact_json(v));
        ASSERT_TRUE(back.has_value());
        // The comparison is exact on purpose, since a text with one digit too few would still pass
        // a check with a tolerance.
        EXPECT_EQ(*back->as_f64(), v);
    }
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string value;
        std::string text;
    };
    // Only the quote, the backslash and bytes below 0x20 are escaped; the slash, 0x7F and UTF-8
    // letters go out as they are. The NUL case passes its length, because a string built from the
    // bare literal would end before its first byte and be empty.
    const Case cases[] = {
        {"a\nb", R"("a\nb")"},
        {"/é", "\"/é\""},
        {std::string("\x01", 1), R"("\u0001")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"\"\\", R"("\"\\")"},
        {"\b\f\r\t", R"("\b\f\r\t")"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_compact_json(c.value), c.text);
}

// Plain text is passed over many bytes at a time: a byte that needs an escape is found
// wherever it falls in a long string, and bytes above 0x7F never need one.
TEST(JsonWriter, StringEscapesAnywhereInALongString) {
    struct Special {
        char byte;
        std::string escaped;
    };
    const Special specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
    // 24 bytes, long enough for plain runs on both sides of a special byte. The letter after each
    // hex escape must not be a hex digit, or it would become part of the escape: i and q are fine,
    // a to f would not be.
    const std::string plain = "abcdefgh\xc3\xa9ijklmnop\x7fqrstu";
    for (const auto& special : specials) {
        // The bound includes the size, so the special byte also comes last, which gives 25 places
        // for each one. At 9 it falls between the two bytes of the accented letter, and both
        // halves must still pass unchanged.
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            const std::string value = plain.substr(0, at) + special.byte + plain.substr(at);
            SCOPED_TRACE(at);
            EXPECT_EQ(to_compact_json(value), "\"" + plain.substr(0, at) + special.escaped + plain.substr(at) + "\"");
        }
    }
    EXPECT_EQ(to_compact_json(plain), "\"" + plain + "\"");
}

// A value writes the same text alone and among other entries of a container, whichever way
// its writer goes.
TEST(JsonWriter, ValuesKeepTheirTextAmongOtherEntries) {
    struct Case {
        Value value;
        std::string text;
    };
    Object escaped_keys;
    // Keys need escapes as much as values do. The accented key sorts last because its first byte,
    // 0xC3, is above every ASCII letter.
    escaped_keys["line\nbreak"] = Value("tab\there");
    escaped_keys["é"] = Value(-7);
    // The two integers are the ends of the 64-bit ranges. The smallest is written as a subtraction
    // because 9223372036854775808 does not fit a signed 64-bit literal before the minus applies.
    const Case cases[] = {
        {Value(), "null"},
        {Value(false), "false"},
        {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
        {Value(-std::numeric_limits<double>::infinity()), "null"},
        {Value(2.5), "2.5"},
        {Value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {Value(""), R"("")"},
        {*parse_json(R"([[],{},[{}],{"a":[]}])"), R"([[],{},[{}],{"a":[]}])"},
        {Value(escaped_keys), R"({"line\nbreak":"tab\there","é":-7})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_compact_json(c.value), c.text);
        // The value stands twice in a row, so it is written both after a plain number and after
        // itself, and a separator lost or doubled by either shows up.
        EXPECT_EQ(to_compact_json(std::vector<Value>{Value(1), c.value, c.value, Value("z")}),
                  "[1," + c.text + "," + c.text + ",\"z\"]");
        EXPECT_EQ(to_compact_json(std::map<std::string, Value>{{"a", c.value}, {"b", Value(true)}}),
                  R"({"a":)" + c.text + R"(,"b":true})");
    }
    EXPECT_EQ(to_indented_json(std::vector<Value>{Value(escaped_keys), Value(1)}),
              "[\n  {\n    \"line\\nbreak\": \"tab\\there\",\n    \"é\": -7\n  },\n  1\n]");
}

TEST(JsonWriter, IndentedLayoutHasNoFinalLineFeed) {
    auto v = parse_json(R"({"a":"x","b":[1,2],"c":[]})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_indented_json(*v), "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
    EXPECT_EQ(to_compact_json(*v), R"({"a":"x","b":[1,2],"c":[]})");
    // An empty container stays on one line in the indented layout, at the top as well as deeper
    // down.
    EXPECT_EQ(to_indented_json(std::vector<int>{}), "[]");
    EXPECT_EQ(to_compact_json(std::map<std::string, int>{}), "{}");
    EXPECT_EQ(to_indented_json(std::map<std::string, int>{}), "{}");
    EXPECT_EQ(to_indented_json(*parse_json(R"([{},[[]],{"k":{}}])")),
              "[\n  {},\n  [\n    []\n  ],\n  {\n    \"k\": {}\n  }\n]");
}

TEST(JsonWriter, RecordKeysInDeclarationOrderWithLeftOutKeys) {
    json_test::ModelView view;
    view.id = "m";
    // This field is set to show that it stays out of the output. alias and metadata are written as
    // null when empty, while context and contexts are left out.
    view.legacy = "never";
    EXPECT_EQ(to_compact_json(view), R"({"id":"m","alias":null,"metadata":null})");
    view.alias = "a";
    view.context = 4096;
    view.contexts = {{"z", 1}, {"b", 2}};
    view.metadata = *parse_json(R"({"y":[1,2.5],"x":"s"})");
    EXPECT_EQ(to_compact_json(view),
              R"({"id":"m","alias":"a","context":4096,"contexts":{"b":2,"z":1},"metadata":{"x":"s","y":[1,2.5]}})");
    // Built as a value first, the record loses its declaration order and its keys are sorted by
    // byte: alias now comes before id.
    Value as_value = to_json_value(view);
    EXPECT_EQ(to_compact_json(as_value),
              R"({"alias":"a","context":4096,"contexts":{"b":2,"z":1},"id":"m","metadata":{"x":"s","y":[1,2.5]}})");
}

TEST(JsonWriter, WrittenRecordsReadBack) {
    // The input gives default before rules and has neither override nor refs. The output follows
    // the declared order, writes the absent ones as null and as empty lists, and turns the
    // org_default object into a bare string.
    auto policy = json_test::read_ok<json_test::Policy>(
        R"({"policy_id":"p","policy_source":{"org_default":null},"revision":"r","default":{"kind":"peer","device_id":"d","model":"m","endpoint":"http://x"},)"
        R"("rules":[{"kind":"key","key_id":"k","provider":"openai","model":"g"}]})");
    const std::string indented = to_indented_json(policy);
    EXPECT_EQ(indented,
              "{\n"
              "  \"policy_id\": \"p\",\n"
              "  \"policy_source\": \"org_default\",\n"
              "  \"revision\": \"r\",\n"
              "  \"override\": null,\n"
              "  \"rules\": [\n"
              "    {\n"
              "      \"kind\": \"key\",\n"
              "      \"key_id\": \"k\",\n"
              "      \"provider\": \"openai\",\n"
              "      \"model\": \"g\"\n"
              "    }\n"
              "  ],\n"
              "  \"default\": {\n"
              "    \"kind\": \"peer\",\n"
              "    \"device_id\": \"d\",\n"
              "    \"model\": \"m\",\n"
              "    \"endpoint\": \"http://x\"\n"
              "  },\n"
              "  \"refs\": {\n"
              "    \"key_ids\": [],\n"
              "    \"peer_device_ids\": []\n"
              "  }\n"
              "}");
    auto back = json_test::read_ok<json_test::Policy>(indented);
    // Going through the indented text and back must lose nothing, so the compact texts of both
    // policies are compared.
    EXPECT_EQ(to_compact_json(back), to_compact_json(policy));
}

}  // namespace
