#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace qelt_core::control {

// The control plane's answer to the version check.
struct Latest {
    std::string latest_version;
    bool operator==(const Latest&) const = default;
};

constexpr auto json_declare(json::Tag<Latest>) {
    return json::record<Latest>("Latest", json::required("latest_version", &Latest::latest_version));
}

std::expected<Latest, json::JsonError> parse_latest(std::string_view body);

}  // namespace qelt_core::control
