// The elements of arrays and objects: a container of our own, so its vector-like steps are
// checked here against the values they must leave, long texts included (they own memory).
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace {

using namespace qelt_core::json;

const std::string kLong = "a text too long to be held in place";

TEST(JsonItems, ElementsAddedRemovedAndCopiedKeepTheirValues) {
    Value::Array a;
    // Growing past its room while the new element is one of its own.
    a.push_back(Value(kLong));
    for (int i = 0; i < 9; ++i) a.push_back(a[0]);
    EXPECT_EQ(a.size(), 10u);
    for (const auto& item : a) EXPECT_EQ(*item.as_string(), kLong);

    a.insert(a.begin(), Value(1));
    a.insert(a.begin() + 2, a.back());
    a.insert(a.end(), Value("end"));
    EXPECT_EQ(*a.front().as_u64(), 1u);
    EXPECT_EQ(*a[2].as_string(), kLong);
    EXPECT_EQ(*a.back().as_string(), "end");
    EXPECT_EQ(a.size(), 13u);

    a.erase(a.begin() + 1, a.begin() + 11);
    EXPECT_EQ(to_compact_json(Value(a)), "[1,\"" + kLong + "\",\"end\"]");
    a.erase(a.begin());
    a.pop_back();
    EXPECT_EQ(to_compact_json(Value(a)), "[\"" + kLong + "\"]");

    Value::Array copy = a;
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(copy, Value::Array{Value(kLong)});
    Value::Array moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.size(), 1u);
    moved.resize(3);
    EXPECT_EQ(to_compact_json(Value(moved)), "[\"" + kLong + "\",null,null]");
    EXPECT_THROW(static_cast<void>(moved.at(3)), std::out_of_range);
}

TEST(JsonItems, ValuesMovedOutOfADocumentOutliveIt) {
    Value kept_string;
    Value kept_array;
    Object kept_object;
    {
        auto document = parse_json(R"({"a":[")" + kLong + R"(",{"k":")" + kLong + R"("}],"b":{"x":")" + kLong + R"("}})");
        ASSERT_TRUE(document.has_value()) << document.error().text();
        kept_string = std::move((*document->find("a")->as_array())[0]);
        kept_array = std::move(*document->find("a"));
        kept_object = std::move(*document->find("b")->as_object());
    }
    EXPECT_EQ(*kept_string.as_string(), kLong);
    EXPECT_EQ(to_compact_json(kept_array), R"([null,{"k":")" + kLong + R"("}])");
    EXPECT_EQ(*kept_object.find("x")->as_string(), kLong);
}

}  // namespace
