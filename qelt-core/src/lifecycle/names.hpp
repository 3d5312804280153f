#pragma once

#include <string_view>

// The names under which the agent shows up in the user's service manager and desktop.
namespace qelt_core::lifecycle {

inline constexpr std::string_view kProductName = "Quorvane Qelt";
inline constexpr std::string_view kUnitName = "quorvane.service";
// The reverse-domain application identifier: the desktop entry's file name, the icon's name
// and the desktop shell's per-application data folder all derive from it.
inline constexpr std::string_view kApplicationId = "example.quorvane.Qelt";

inline constexpr std::string_view kLifecycleTarget = "qelt_core::lifecycle";

}  // namespace qelt_core::lifecycle
