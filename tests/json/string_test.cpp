// The text a value and a key hold: its bytes whole at every length around the point where it
// moves out of place, through copies, moves, assignments onto itself and its own parts.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "json/json.hpp"

namespace {

using qelt_core::json::String;

TEST(JsonString, KeepsItsBytesAtEveryLengthThroughCopiesAndMoves) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 14u, 15u, 16u, 17u, 64u, 100000u}) {
        SCOPED_TRACE(n);
        std::string bytes(n, 'x');
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        if (n > 2) bytes[1] = '\0';  // a NUL inside is text like any other byte

        String s(bytes);
        EXPECT_EQ(s.size(), n);
        EXPECT_EQ(std::string(s), bytes);
        EXPECT_EQ(s.c_str()[n], '\0');

        String copy(s);
        String moved(std::move(copy));
        EXPECT_EQ(moved, bytes);
        EXPECT_TRUE(copy.empty());  // a moved-from text is left empty, usable again
        copy = moved;
        EXPECT_EQ(copy, s);

        String other("short");
        other = std::move(moved);
        EXPECT_EQ(other.view(), bytes);
        other = other;
        EXPECT_EQ(other.view(), bytes);
        other = other.substr(n / 2);
        EXPECT_EQ(other.view(), std::string_view(bytes).substr(n / 2));
        other += "!";
        EXPECT_EQ(other.back(), '!');
        EXPECT_EQ(other.size(), n - n / 2 + 1);
    }
}

TEST(JsonString, OrdersAndComparesAsItsBytes) {
    const String a("pipeline_id"), b("pipeline_idx"), c("a much longer key than fits in place");
    EXPECT_LT(a, b);
    EXPECT_LT(c, a);
    EXPECT_EQ(a, std::string("pipeline_id"));
    EXPECT_EQ(std::string_view("pipeline_idx"), b);
    EXPECT_NE(a, "pipeline");
    EXPECT_EQ(String("\xc3\xa9") <=> String("z"), std::strong_ordering::greater);  // bytes unsigned
}

TEST(JsonString, ParsedStringsAndKeysOfEveryLengthComeBackWhole) {
    for (std::size_t n : {14u, 15u, 16u, 40u}) {
        SCOPED_TRACE(n);
        const std::string text(n, 'k');
        const std::string doc = "{\"" + text + "\":[\"" + text + "\",\"\\u00e9" + text + "\"]}";
        auto v = qelt_core::json::parse_json(doc);
        ASSERT_TRUE(v.has_value());
        const auto& [key, items] = *v->as_object()->begin();
        EXPECT_EQ(key, text);
        EXPECT_EQ(*(*items.as_array())[0].as_string(), text);
        EXPECT_EQ(*(*items.as_array())[1].as_string(), "\xc3\xa9" + text);
        EXPECT_EQ(qelt_core::json::to_compact_json(*v), "{\"" + text + "\":[\"" + text + "\",\"\xc3\xa9" + text + "\"]}");
    }
}

}  // namespace
