/*
 * Reads version texts into three numbers and compares them in order. Reading is lenient, so bad
 * input lowers a version instead of raising an error.
 */
#include "update/version.hpp"

#include <limits>
#include <optional>

namespace qelt_core::update {
namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. For a last digit
        // of 5 the bound is 1844674407370955161, so 18446744073709551615, the maximum, passes; for
        // a 6 it is one lower and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::uint64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        std::string_view piece = text;
        bool more = false;
        if (i < 2) {
            const auto dot = text.find('.');
            if (dot != std::string_view::npos) {
                piece = text.substr(0, dot);
                text.remove_prefix(dot + 1);
                more = true;
            }
        }
        parts[i] = parse_unsigned(piece).value_or(0);
        if (!more) break;
    }
    return {parts[0], parts[1], parts[2]};
}

// An unreadable candidate becomes (0, 0, 0) and so is never newer.
bool is_newer_version(std::string_view candidate, std::string_view running) {
    return parse_version(candidate) > parse_version(running);
}

}  // namespace qelt_core::update
