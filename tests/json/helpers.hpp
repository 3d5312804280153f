#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace json_test {

// "ok", or the text of the error that reading `text` as T gives.
template <typename T>
std::string text_error(std::string_view text) {
    auto r = qelt_core::json::from_json_text<T>(text);
    return r ? std::string("ok") : r.error().text();
}

// The same, reading T from the parsed value of `text`.
template <typename T>
std::string value_error(std::string_view text) {
    auto v = qelt_core::json::parse_json(text);
    if (!v) return "unparsable test input: " + v.error().text();
    auto r = qelt_core::json::from_json_value<T>(std::move(*v));
    return r ? std::string("ok") : r.error().text();
}

template <typename T>
T read_ok(std::string_view text) {
    auto r = qelt_core::json::from_json_text<T>(text);
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
}

}  // namespace json_test
