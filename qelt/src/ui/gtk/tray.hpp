#pragma once

// The tray icon and its native menu, kept in line with the status and the setup window:
// rebuilt when its structure changes, relabelled in place otherwise.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "ui/tray_model.hpp"

namespace quorvane::ui::gtk {

class Indicator;
class Shell;
}  // namespace quorvane::ui::gtk
namespace quorvane::ui::status_notifier {
class StatusNotifier;
}  // namespace quorvane::ui::status_notifier
namespace quorvane::ui::gtk {

class Tray {
public:
    // Spoken over the session bus when a status-notifier watcher is there, without GTK;
    // otherwise through the indicator library on GTK, which falls back to an XEmbed tray
    // icon. Without either the tray is absent (a warning says so) and refreshes do nothing;
    // the agent runs on.
    static std::unique_ptr<Tray> create(Shell& shell);
    ~Tray();

    void refresh(Shell& shell);
    // The labels of the shown menu, depth first (for what the tests look at).
    std::vector<std::string> shown_texts() const;
    bool has_indicator() const { return notifier_ != nullptr || indicator_ != nullptr; }
    // Whether the tray is the status-notifier item (no GTK in this process for it).
    bool over_session_bus() const { return notifier_ != nullptr; }
    // Whether a tray host shows the icon now (a status-notifier host, or an XEmbed system
    // tray for the library's fallback icon): then the agent stays reachable with no window.
    bool shown() const;
    // The picture handed to the indicator library, when one could be written.
    const std::optional<std::filesystem::path>& icon_path() const { return icon_path_; }
    void click(Shell& shell, const std::string& id);

private:
    struct NativeMenu {
        std::vector<std::string> structure;
        GtkMenu* menu = nullptr;
        std::vector<GtkMenuItem*> items;
    };

    Tray() = default;
    GtkMenu* build(Shell& shell, const std::vector<TrayEntry>& entries, std::vector<GtkMenuItem*>& items);

    void create_indicator(Shell& shell, const std::string& no_bus);

    std::unique_ptr<status_notifier::StatusNotifier> notifier_;
    std::unique_ptr<Indicator> indicator_;
    bool toolkit_ready_ = false;  // GTK opened for the indicator and its menu
    std::optional<std::filesystem::path> icon_path_;
    mutable std::mutex mutex_;
    std::optional<NativeMenu> shown_;
};

void on_tray_menu_event(Shell& shell, const TrayItem& item);

}  // namespace quorvane::ui::gtk
