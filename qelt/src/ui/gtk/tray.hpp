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

class Tray {
public:
    // Without an indicator library the tray is absent (a warning says so) and refreshes do
    // nothing; the agent runs on.
    static std::unique_ptr<Tray> create(Shell& shell);
    ~Tray();

    void refresh(Shell& shell);
    // The labels of the shown menu, depth first (for what the tests look at).
    std::vector<std::string> shown_texts() const;
    bool has_indicator() const { return indicator_ != nullptr; }
    // Whether a tray host shows the icon now (a status-notifier host, or an XEmbed system
    // tray for the library's fallback icon): then the agent stays reachable with no window.
    bool shown() const;
    // The picture handed to the indicator, when one could be written.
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

    std::unique_ptr<Indicator> indicator_;
    std::optional<std::filesystem::path> icon_path_;
    mutable std::mutex mutex_;
    std::optional<NativeMenu> shown_;
};

void on_tray_menu_event(Shell& shell, const TrayItem& item);

}  // namespace quorvane::ui::gtk
