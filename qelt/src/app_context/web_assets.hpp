#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane::app_context {

// One file of the pages, stored as one Brotli stream under its absolute URL path.
struct WebAsset {
    std::string_view path;
    std::span<const std::uint8_t> body;
};

enum class PolicyHashKind { script, style };

// One content-security-policy source: "'sha256-<base64 digest>'".
struct PolicyHash {
    PolicyHashKind kind;
    std::string_view source;
};

// The pages, scripts, styles, fonts and images of the desktop windows, built with the program
// and never changed while it runs. Lookups decode anew each time and may run concurrently.
class WebAssetSet {
public:
    std::vector<WebAsset> assets() const;

    // Hashes of every script of the set; they apply to every page.
    std::vector<PolicyHash> global_hashes() const;

    // The plain bytes of the file at `path` (a missing leading "/" is added; the match is exact
    // and case-sensitive), or nothing.
    std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view path) const;

    // The hashes a policy for `page` must allow: the global ones, then the page's own (the
    // pages hold no inline script, so there are none of those).
    std::vector<PolicyHash> policy_hashes_for(std::string_view page) const;
};

// The set linked into this executable.
const WebAssetSet& embedded_web_assets();

}  // namespace quorvane::app_context
