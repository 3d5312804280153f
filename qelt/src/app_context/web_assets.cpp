/*
 * Serves the embedded pages by path: a lookup roots the path, maps it to one slot, confirms the
 * stored path and decodes that entry's Brotli stream. The table is shared and read-only; assets()
 * hands out views of the still compressed bytes, while lookup_asset returns a fresh decoded copy.
 */
#include "app_context/web_assets.hpp"

#include <string>

#include "app_context/asset_slot.hpp"
#include "app_context/brotli_decode.hpp"
#include "app_context/embedded_table.hpp"

namespace quorvane::app_context {

namespace {

WebAsset view_of(const embedded::EmbeddedTable& t, const embedded::StoredAsset& a) {
    return {a.path, {reinterpret_cast<const std::uint8_t*>(t.blob) + a.offset, a.size}};
}

const embedded::StoredAsset* find(std::string_view path) {
    const auto& t = embedded::table();
    if (t.slots.empty()) return nullptr;
    int index = t.slots[asset_slot(path, t.seed, t.slots.size())];
    if (index < 0) return nullptr;
    const auto& a = t.assets[static_cast<std::size_t>(index)];
    // A path outside the set can also land on a taken slot, so only the full comparison decides.
    return a.path == path ? &a : nullptr;
}

}  // namespace

std::vector<WebAsset> WebAssetSet::assets() const {
    const auto& t = embedded::table();
    std::vector<WebAsset> out;
    out.reserve(t.assets.size());
    for (const auto& a : t.assets) out.push_back(view_of(t, a));
    return out;
}

std::vector<PolicyHash> WebAssetSet::global_hashes() const {
    std::vector<PolicyHash> out;
    for (auto source : embedded::table().script_hashes) out.push_back({PolicyHashKind::script, source});
    return out;
}

std::optional<std::vector<std::uint8_t>> WebAssetSet::lookup_asset(std::string_view path) const {
    // Declared outside the branch because "path" then views it until the lookup ends: "index.html"
    // is looked up as "/index.html".
    std::string rooted;
    if (!path.starts_with('/')) {
        rooted.reserve(path.size() + 1);
        rooted.push_back('/');
        rooted.append(path);
        path = rooted;
    }
    const auto* a = find(path);
    if (!a) return std::nullopt;
    return brotli_decode(view_of(embedded::table(), *a).body);
}

std::vector<PolicyHash> WebAssetSet::policy_hashes_for(std::string_view) const {
    return global_hashes();
}

const WebAssetSet& embedded_web_assets() {
    static const WebAssetSet set;
    return set;
}

}  // namespace quorvane::app_context
