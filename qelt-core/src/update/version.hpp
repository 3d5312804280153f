#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace qelt_core::update {

// A release version as (major, minor, patch), compared in that order.
struct VersionTriple {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    auto operator<=>(const VersionTriple&) const = default;
};

// Every leading "v" is skipped, the rest is cut at "." into at most three pieces (the
// third keeps any further dots) and each piece is read as an unsigned decimal with an
// optional leading "+". A missing piece, or one that is not such a number, counts as 0,
// so "2.1.0-rc1" and "2.1.3.4" both give (2, 1, 0). Never fails.
VersionTriple parse_version(std::string_view text);

// True only when `candidate` is strictly higher than `running`.
bool is_newer_version(std::string_view candidate, std::string_view running);

}  // namespace qelt_core::update
