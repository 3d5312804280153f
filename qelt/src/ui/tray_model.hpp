#pragma once

// The tray menu as data: a pure function of the latest status and of whether the setup
// window is shown, with the id texts that the native items carry and the keys that decide
// between rebuilding the native menu and relabelling it in place.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "status/status_record.hpp"

namespace quorvane::ui {

namespace tray {
struct Setup {};
struct Preferences {};
struct Update {};
struct Control {};
struct Workspace {};
struct Serve {
    std::string pipeline_id;
    bool serve = false;
};
struct Quit {};
}  // namespace tray

// What a clickable item does.
using TrayItem = std::variant<tray::Setup, tray::Preferences, tray::Update, tray::Control, tray::Workspace,
                              tray::Serve, tray::Quit>;

// The native id of every disabled line.
inline constexpr std::string_view kTrayLabelId = "status";
// The tray icon's id.
inline constexpr std::string_view kTrayId = "qelt";

struct TrayEntry;
namespace tray {
struct Label {
    std::string text;
};
struct Item {
    std::string label;
    TrayItem item;
};
struct Submenu {
    std::string label;
    std::vector<TrayEntry> entries;
};
struct Separator {};
}  // namespace tray

struct TrayEntry : std::variant<tray::Label, tray::Item, tray::Submenu, tray::Separator> {
    using variant::variant;
};

std::string tray_item_id_string(const TrayItem& item);
std::optional<TrayItem> parse_tray_item_id(std::string_view text);

std::string format_tray_status_line(const qelt_core::status::StatusSnapshot& status);
// A served model's line says what its engine does, as `quorvane status` does.
TrayEntry format_tray_model_line(const qelt_core::status::StatusSnapshot& status, const qelt_core::status::ModelView& model);
// "45 s", "2 min", "1 h 0 min": a part of a minute counts as a whole one.
std::string format_time_left(std::uint64_t seconds);

std::vector<TrayEntry> build_tray_menu(const qelt_core::status::StatusSnapshot& status, bool setup_in_progress);

// Changes whenever the status changes what the tray must show beyond its texts.
std::string tray_change_key(const qelt_core::status::StatusSnapshot& status);

// One key per entry ("status", "item:<id>", "-", "submenu:<label>" … "end"): equal keys mean
// the native menu can keep its items and only change their texts.
std::vector<std::string> menu_structure_keys(const std::vector<TrayEntry>& entries);
// The texts of the labels and items, depth first, in the order the native items are made.
std::vector<std::string> menu_texts(const std::vector<TrayEntry>& entries);

}  // namespace quorvane::ui
