// Reading JSON text: the syntax errors, where they are reported, and how values are held.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "test_records.hpp"

namespace {

using namespace qelt_core::json;

std::string error_of(std::string_view text) {
    auto v = parse_json(text);
    return v ? std::string("ok") : v.error().text();
}

TEST(JsonSyntax, ErrorsCarryTheirTextAndPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+a", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"[\n1,\n2 x]", "expected `,` or `]` at line 3 column 3"},
        {"{\"a\":1}\n\n}", "trailing characters at line 3 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << "text: " << c.text;
}

TEST(JsonSyntax, AnEmptyTextWithoutABufferIsAnErrorAtItsStart) {
    // What an empty bus payload hands the reader: no bytes and no pointer to any.
    auto v = parse_json(std::string_view());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonSyntax, NestingStopsAtTheHundredTwentyEighthLevel) {
    EXPECT_EQ(error_of(std::string(127, '[') + std::string(127, ']')), "ok");
    EXPECT_EQ(error_of(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonSyntax, SkippedValuesNestWithoutLimitButMustBeWellFormed) {
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    auto ok = from_json_text<json_test::U32Key>("{\"x\":" + deep + ",\"n\":1}");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(ok->n, 1u);

    auto malformed = from_json_text<json_test::U32Key>(R"({"x":[1,{"a":}],"n":1})");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().text(), "expected value at line 1 column 14");

    // Where the value is read rather than skipped, the limit holds.
    auto read = from_json_text<json_test::ModelView>("{\"id\":\"m\",\"metadata\":" + std::string(127, '[') +
                                                     std::string(127, ']') + "}");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "recursion limit exceeded");
}

TEST(JsonSyntax, NumbersKeepTheirForm) {
    struct Case {
        std::string text;
        Value::Kind kind;
    };
    const Case cases[] = {
        {"0", Value::Kind::U64},
        {"18446744073709551615", Value::Kind::U64},
        {"18446744073709551616", Value::Kind::F64},
        {"-1", Value::Kind::I64},
        {"-9223372036854775808", Value::Kind::I64},
        {"-9223372036854775809", Value::Kind::F64},
        {"9999999999999999999", Value::Kind::U64},
        {"-9999999999999999999", Value::Kind::F64},
        {"-0", Value::Kind::F64},
        {"1.0", Value::Kind::F64},
        {"1e2", Value::Kind::F64},
        {"1e-400", Value::Kind::F64},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
    EXPECT_EQ(*parse_json("-9223372036854775808")->as_i64(), INT64_MIN);
    EXPECT_TRUE(std::signbit(*parse_json("-0")->as_f64()));
    EXPECT_EQ(*parse_json("1e-400")->as_f64(), 0.0);
}

TEST(JsonSyntax, FractionsAndExponentsGiveTheCorrectlyRoundedDouble) {
    // The C library's conversion is the reference: short forms, forms at the edge of exact
    // powers and significands, and long forms that need the general conversion.
    const char* texts[] = {
        "0.1", "-0.0", "12.5", "1700000000.123456", "0.30000000000000004", "4.35", "1e22", "1e23",
        "-1.5E+10", "12.5e-3", "9007199254740992.0", "9007199254740993.0", "123456789012345678.9",
        "1234567890123456789e-22", "0.000000000000000000001", "2.2250738585072014e-308",
        "1.7976931348623157e308", "4.9406564584124654e-324", "3.14159265358979323846264338327950288",
        "1e-22", "5e-23", "8.98846567431158e307", "0.1e1", "100e-2",
        // Digits past what 64 bits hold, in the integer part or in the fraction, and exponents
        // that take back what the fraction gave.
        "18446744073709551616.5", "12345678901234567890.0", "1.2345678901234567890123", "99999999999999999999e-5",
        "0.0000001e7", "-12.5e+2", "1E-0", "123.456e-3", "0.00000000000000000000000000001",
        "1.0000000000000000000000000000000000001", "-4683073536.5",
    };
    for (const char* text : texts) {
        auto v = parse_json(text);
        ASSERT_TRUE(v.has_value()) << text << ": " << v.error().text();
        ASSERT_NE(v->as_f64(), nullptr) << text;
        const double expected = std::strtod(text, nullptr);
        EXPECT_EQ(std::memcmp(v->as_f64(), &expected, sizeof expected), 0)
            << text << ": " << *v->as_f64() << " instead of " << expected;
    }
}

TEST(JsonSyntax, KeysAreOrderedByEveryByteNotOnlyTheirFirst) {
    struct Case {
        std::string text;
        std::string held;
    };
    const Case cases[] = {
        // Keys that share their first eight bytes or more, and keys that end inside them.
        {R"({"bytes_total":1,"bytes_done":2,"bytes_":3,"bytes":4})", R"({"bytes":4,"bytes_":3,"bytes_done":2,"bytes_total":1})"},
        {R"({"abcdefghij":1,"abcdefghi":2,"abcdefgh":3,"abcdefghia":4})",
         R"({"abcdefgh":3,"abcdefghi":2,"abcdefghia":4,"abcdefghij":1})"},
        // A key that holds a zero byte sorts after the key it extends, before any longer one.
        {R"({"a\u0000":1,"a":2,"a\u0001":3})", "{\"a\":2,\"a\\u0000\":1,\"a\\u0001\":3}"},
        // Repeats far apart and of long keys: the last one wins.
        {R"({"long_key_name_1":1,"b":2,"long_key_name_1":3,"a":4})", R"({"a":4,"b":2,"long_key_name_1":3})"},
        {R"({"x":1,"x":2,"x":3})", R"({"x":3})"},
        {R"({"":1,"é":2,"z":3})", R"({"":1,"z":3,"é":2})"},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
        EXPECT_EQ(to_compact_json(*v), c.held) << c.text;
    }
}

TEST(JsonSyntax, AnObjectsOrderDoesNotDependOnTheObjectsReadBeforeIt) {
    // Sets of keys that differ from one read before only past their eighth byte, in a length,
    // in a repeat or in their order, and more of them than a reader remembers, each read twice
    // in one array: every object holds its own keys in byte order, the last repeat winning.
    const std::vector<std::vector<std::string>> sets = {
        {"kh", "kg", "kf", "ke", "kd", "kc", "kb", "ka"},
        {"kh", "kg", "kf", "ke", "kd", "kc", "kb", "kb"},
        {"kh", "kg", "kf", "ke", "kd", "kc", "ka", "kb"},
        {"pipeline_1", "pipeline_2", "kf", "ke", "kd", "kc", "kb", "ka"},
        {"pipeline_2", "pipeline_1", "kf", "ke", "kd", "kc", "kb", "ka"},
        {"pipeline_2", "pipeline_12", "kf", "ke", "kd", "kc", "kb", "ka"},
        {"abcdefghijklmnop", "abcdefghijklmnoq", "kf", "ke", "kd", "kc", "kb", "ka"},
        {"abcdefghijklmnopq", "abcdefghijklmnop", "kf", "ke", "kd", "kc", "kb", "ka"},
        {"z", "y", "x", "w", "v", "u", "t", "s", "r"},
        {"z", "y", "x", "w", "v", "u", "t", "s", "q"},
        {"kh", "kg", "kf", "ke", "kd", "kc", "kb", "ka"},
    };
    std::string text = "[";
    std::string held = "[";
    int value = 0;
    for (int round = 0; round < 2; ++round) {
        for (const auto& keys : sets) {
            std::map<std::string, int> expected;
            text += text.size() > 1 ? ",{" : "{";
            for (std::size_t i = 0; i < keys.size(); ++i) {
                text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(value);
                expected[keys[i]] = value++;
            }
            text += "}";
            held += held.size() > 1 ? ",{" : "{";
            for (const auto& [key, v] : expected) held += (held.back() == '{' ? "\"" : ",\"") + key + "\":" + std::to_string(v);
            held += "}";
        }
    }
    text += "]";
    held += "]";
    auto v = parse_json(text);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(to_compact_json(*v), held);
}

TEST(JsonSyntax, KeysThatDifferInLengthOrByNulBytesKeepByteOrder) {
    // A key is ordered by its bytes, then by its length: one followed by NUL bytes comes after
    // it, and keys of 14, 15 and 16 bytes (the longest held in place and the next) compare alike.
    // Each object is read twice in an array, so a remembered order must tell them apart too.
    struct Case {
        std::string text;
        std::string held;
    };
    const std::vector<Case> cases = {
        {R"({"a\u0000":1,"a":2,"":3,"a\u0000\u0000":4,"`":5})",
         R"({"":3,"`":5,"a":2,"a\u0000":1,"a\u0000\u0000":4})"},
        {R"({"abcdefghijklmnop":1,"abcdefghijklmno":2,"abcdefghijklmn":3,"abcdefghijklmnoa":4})",
         R"({"abcdefghijklmn":3,"abcdefghijklmno":2,"abcdefghijklmnoa":4,"abcdefghijklmnop":1})"},
        {R"({"k7":7,"k6":6,"k5":5,"k4":4,"k3":3,"k2":2,"k1":1,"k1\u0000":0})",
         R"({"k1":1,"k1\u0000":0,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7})"},
        {R"({"k7":7,"k6":6,"k5":5,"k4":4,"k3":3,"k2":2,"k1\u0000":0,"k1":1})",
         R"({"k1":1,"k1\u0000":0,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7})"},
        {R"({"k7":7,"k6":6,"k5":5,"k4":4,"k3":3,"k2":2,"k1":1,"k1":0})",
         R"({"k1":0,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7})"},
    };
    for (const auto& c : cases) {
        auto v = parse_json("[" + c.text + "," + c.text + "]");
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
        EXPECT_EQ(to_compact_json(*v), "[" + c.held + "," + c.held + "]") << c.text;
    }
}

TEST(JsonSyntax, StringsResolveEscapesAndKeepUtf8) {
    auto v = parse_json(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(*v->as_string(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(JsonSyntax, ObjectsHoldEachKeyOnceInByteOrder) {
    auto v = parse_json(R"({"b":1,"a":2,"b":3,"B":4,"é":5})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(to_compact_json(*v), R"({"B":4,"a":2,"b":3,"é":5})");
}

TEST(JsonSyntax, NestedContainersKeepTheirOwnEntries) {
    // Containers open and close inside each other at every point: each ends up with its own
    // entries, in its own order, and objects are put in byte order with the last repeat kept.
    auto v = parse_json(R"({"z":[1,[2,{"b":[],"a":{"d":4,"c":[3]}}],[]],"y":{},"x":[[[]]],"w":{"k":"v","k":"w"}})");
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(to_compact_json(*v), R"({"w":{"k":"w"},"x":[[[]]],"y":{},"z":[1,[2,{"a":{"c":[3],"d":4},"b":[]}],[]]})");

    std::string many = "[{";
    std::string sorted = "[{";
    for (int i = 0; i < 20; ++i) {
        many += (i ? ",\"k" : "\"k") + std::to_string(119 - i) + "\":[" + std::to_string(i) + "]";
        sorted += (i ? ",\"k" : "\"k") + std::to_string(100 + i) + "\":[" + std::to_string(19 - i) + "]";
    }
    many += "},\"after\"]";
    sorted += "},\"after\"]";
    auto wide = parse_json(many);
    ASSERT_TRUE(wide.has_value()) << wide.error().text();
    EXPECT_EQ(to_compact_json(*wide), sorted);
}

}  // namespace
