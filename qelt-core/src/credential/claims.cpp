/*
 * Reads a decoded token payload into Claims, failing if a required claim is absent.
 */
#include "credential/claims.hpp"

namespace qelt_core::credential {

std::expected<Claims, json::JsonError> parse_claims(std::string_view payload) {
    return json::from_json_text<Claims>(payload);
}

}  // namespace qelt_core::credential
