#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace qelt_core::credential {

// The claims of a device membership token that admission relies on; the token's other
// claims (exp, iss, aud, …) are checked by other means and pass through unread.
struct Claims {
    std::string org_id;
    std::string sub;
    std::uint64_t iat = 0;
    std::string jti;
    bool operator==(const Claims&) const = default;
};

constexpr auto json_declare(json::Tag<Claims>) {
    using json::required;
    return json::record<Claims>("Claims", required("org_id", &Claims::org_id), required("sub", &Claims::sub),
                                required("iat", &Claims::iat), required("jti", &Claims::jti));
}

// Reads the decoded payload of a token.
std::expected<Claims, json::JsonError> parse_claims(std::string_view payload);

}  // namespace qelt_core::credential
