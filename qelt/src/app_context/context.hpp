#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app_context/permissions.hpp"
#include "app_context/web_assets.hpp"
#include "lifecycle/names.hpp"

namespace quorvane::app_context {

// The reverse-domain name of the application; the desktop entry, the installed icon
// ("icons/hicolor/512x512/apps/<id>.png") and the uninstall use the same one.
inline constexpr std::string_view kApplicationId = qelt_core::lifecycle::kApplicationId;

struct Configuration {
    std::string_view product_name;
    std::string_view identifier;
    std::string_view frontend_dist;  // the web build's output, relative to the build folder
    std::vector<std::string_view> bundle_icons;
};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string_view pre_release;
    std::string_view build;
};

struct PackageInfo {
    std::string_view name;
    SemanticVersion version;
    std::string_view version_text;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// Decoded 8-bit RGBA, not premultiplied, rows from the top.
struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What the web-view shell is started with. Built once from constants and never changed.
struct AppContext {
    Configuration config;
    PackageInfo package;
    WindowIcon default_window_icon;
    const WebAssetSet* assets = nullptr;
    PermissionData permissions;
};

AppContext generate_context(const WebAssetSet& assets);

}  // namespace quorvane::app_context
