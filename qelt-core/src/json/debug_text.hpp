#pragma once

// The debug rendering of records, shown only inside diagnostic messages such as the command
// line's "unexpected reply from the agent: {}". It is driven by the same declaration that
// drives the JSON form: "Name { key: value, … }" with every member in declaration order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "foundation/debug_quoted.hpp"
#include "json/json.hpp"

namespace qelt_core::debug {

template <typename T>
void render(std::string& out, const T& value);

template <typename T>
std::string render(const T& value) {
    std::string out;
    render(out, value);
    return out;
}

namespace detail {

// The JSON engine's own classification, so that both forms take a type the same way.
using json::detail::is_optional;
using json::detail::is_string_map;
using json::detail::is_vector;

template <typename T>
concept DeclaredRecord = requires { json_declare(json::Tag<T>{}).fields; };

// Enums render by their display name ("NeedsSetup"), which their module provides.
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { display_name(e) } -> std::convertible_to<std::string_view>;
};

}  // namespace detail

template <typename T>
void render(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        append_quoted(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += fmt::format("{}", +value);
    } else if constexpr (std::is_floating_point_v<T>) {
        out += fmt::format("{}", value);
    } else if constexpr (std::is_same_v<T, json::Value>) {
        json::append_json(out, value, json::Layout::Compact);
    } else if constexpr (detail::NamedEnum<T>) {
        out += display_name(value);
    } else if constexpr (detail::is_optional<T>::value) {
        if (!value) {
            out += "None";
            return;
        }
        out += "Some(";
        render(out, *value);
        out += ")";
    } else if constexpr (detail::is_vector<T>::value) {
        out += "[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ", ";
            render(out, value[i]);
        }
        out += "]";
    } else if constexpr (detail::is_string_map<T>::value) {
        out += "{";
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first) out += ", ";
            first = false;
            append_quoted(out, key);
            out += ": ";
            render(out, item);
        }
        out += "}";
    } else if constexpr (detail::DeclaredRecord<T>) {
        constexpr auto decl = json_declare(json::Tag<T>{});
        out += decl.name;
        bool first = true;
        std::apply(
            [&](const auto&... field) {
                ((out += first ? " { " : ", ", first = false, out += field.key, out += ": ",
                  render(out, value.*(field.member))),
                 ...);
            },
            decl.fields);
        if (!first) out += " }";
    } else {
        static_assert(!sizeof(T), "no debug rendering for this type");
    }
}

}  // namespace qelt_core::debug
