#pragma once

#include <string_view>

#include "foundation/error.hpp"

namespace qelt_core::transport::zenoh {

// Checks a key expression in canonical form before it goes on the wire: non-empty chunks
// separated by "/", no leading or trailing "/", no "//", no "#" or "?" anywhere, "$" only
// inside "$*", "*" only as a whole chunk ("*", "**") or as "$*" inside a chunk, no "**/**".
// Failure: zenoh kind, "invalid key expression: {reason}: {key}".
Status check_key_expr(std::string_view key);

// Like check_key_expr, and additionally refuses wildcards: the key of one resource.
Status check_concrete_key(std::string_view key);

// Whether the canonical key expression `pattern` matches the concrete key `key`.
bool key_expr_matches(std::string_view pattern, std::string_view key);

}  // namespace qelt_core::transport::zenoh
