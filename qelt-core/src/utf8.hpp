#pragma once

#include <string_view>

namespace qelt_core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Drops Unicode white space (the White_Space property) from both ends. The text must be
// valid UTF-8; settings read from the environment are checked before they are trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace qelt_core
