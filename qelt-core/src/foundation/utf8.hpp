#pragma once

#include <string>
#include <string_view>

namespace qelt_core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Drops Unicode white space (the White_Space property) from both ends. The text must be
// valid UTF-8; settings read from the environment are checked before they are trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text with U+FFFD in place of each byte that starts no well-formed sequence, for names
// read from files that promise nothing.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qelt_core
