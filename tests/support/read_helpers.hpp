#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace records_test {

inline constexpr std::string_view kRead = "<read>";

// The text of the failure of reading `text` as T, or "<read>" when it reads.
template <typename T>
std::string text_error(std::string_view text) {
    auto record = qelt_core::json::from_json_text<T>(text);
    return record ? std::string(kRead) : record.error().text();
}

inline qelt_core::json::Value parsed(std::string_view text) {
    auto value = qelt_core::json::parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : qelt_core::json::Value();
}

// The same for reading the parsed value of `text`.
template <typename T>
std::string value_error(std::string_view text) {
    auto record = qelt_core::json::from_json_value<T>(parsed(text));
    return record ? std::string(kRead) : record.error().text();
}

template <typename T>
T read_ok(std::string_view text) {
    auto record = qelt_core::json::from_json_text<T>(text);
    EXPECT_TRUE(record.has_value()) << text << "\n" << (record ? "" : record.error().text());
    return record ? std::move(*record) : T{};
}

struct ErrorCase {
    std::string_view text;
    std::string_view error;
};

}  // namespace records_test
