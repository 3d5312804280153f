#pragma once

#include <string>
#include <string_view>

namespace qelt_core::control {

// Encodes a text as one URL path segment: the unreserved characters stay, every other byte
// (a "/", a blank, each byte of a non-ASCII character) becomes "%" and two upper-case
// hexadecimal digits, so that no identifier can add a segment or a query to a URL.
std::string percent_encode(std::string_view text);

}  // namespace qelt_core::control
