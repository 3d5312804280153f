#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelt_core::credential {

// Decodes unpadded base64url (the JWS alphabet). Refuses padding, characters outside the
// alphabet, an impossible length and stray bits in the last character, so that one token
// has exactly one spelling.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qelt_core::credential
