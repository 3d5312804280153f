/*
 * Decides whether an object path may be joined to a base: NUL bytes and a leading slash are
 * refused on the raw text, then each component is decoded once and refused when it equals "..", so
 * `a/%2E./b` fails just as `a/../b` does.
 */
#include "artifacts/safe_path.hpp"

#include <cctype>
#include <string>

#include "archive/contained_path.hpp"

namespace qelt_core::artifacts {
namespace {

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present and hexadecimal, otherwise the `%` is copied as it stands;
        // std::stoi would throw on text without digits.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

bool is_safe_store_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.starts_with('/')) return false;
    for (auto part : archive::path_components(path)) {
        auto decoded = percent_decoded(part);
        if (decoded == "..") return false;
    }
    return true;
}

}  // namespace qelt_core::artifacts
