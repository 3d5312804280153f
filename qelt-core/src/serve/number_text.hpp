#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

// Numbers written into the texts of the request path (a reply's status line and length, a
// chunk's size, a port): straight into the text, without the parse of a format string that
// each of them would otherwise cost every request.
namespace qelt_core::serve {

template <typename Text = std::string>
inline void append_number(Text& text, std::uint64_t value, int base = 10) {
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, base).ptr;
    text.insert(text.end(), digits.data(), end);
}

}  // namespace qelt_core::serve
