/*
 * Walks a text byte by byte and builds its double-quoted, escaped form; quoted() only gives
 * append_quoted() a fresh string to fill.
 */
#include "foundation/debug_quoted.hpp"

#include <fmt/format.h>

namespace qelt_core::debug {

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    // Unsigned, so the bytes of multi-byte UTF-8 characters compare above 0x7f and are copied
    // through instead of looking like negative control values.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

}  // namespace qelt_core::debug
