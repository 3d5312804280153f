#pragma once

// The one setting the desktop stores itself: light, dark or following the desktop, in
// state/ui.json; QELT_THEME forces light or dark over it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace quorvane::ui {

enum class Theme { Light, Dark, System };

inline constexpr std::string_view kThemeEnv = "QELT_THEME";
inline constexpr std::string_view kBadThemeName = "theme must be light, dark, or system";

std::string_view theme_name(Theme theme);
// Exactly "light", "dark" or "system"; case matters.
std::optional<Theme> parse_theme_name(std::string_view name);

// The effective theme: the variable when it says light or dark, else the file, else system.
// Reads both at each call and never fails.
Theme read_theme_pref(const std::filesystem::path& data_root);

// Stores the choice (durably, 0666 before the umask); the failure's text.
qelt_core::Status write_theme_pref(const std::filesystem::path& data_root, Theme theme);

// The page's theme: "data-theme" set to the name, or removed for system.
inline constexpr std::string_view kApplyThemeFunction =
    "if (theme === 'light' || theme === 'dark') document.documentElement.dataset.theme = theme;"
    " else document.documentElement.removeAttribute('data-theme');";

}  // namespace quorvane::ui
