#pragma once

// The tray icon through the desktop's indicator library, loaded at run time: a desktop
// without it still runs the agent, only without a tray.

#include <memory>
#include <string>

#include <gtk/gtk.h>

namespace quorvane::ui::gtk {

class Indicator {
public:
    // None (with the loader's reason in `why`) when no indicator library can be loaded.
    static std::unique_ptr<Indicator> create(const std::string& id, const std::string& icon_path, std::string& why);
    ~Indicator();
    Indicator(const Indicator&) = delete;
    Indicator& operator=(const Indicator&) = delete;

    void set_menu(GtkMenu* menu);
    // Whether a status-notifier host on the session bus shows the icon.
    bool shown_by_a_host() const;

    struct Api;  // the library's calls

private:
    Indicator(std::shared_ptr<const Api> api, void* handle) : api_(std::move(api)), handle_(handle) {}
    std::shared_ptr<const Api> api_;
    void* handle_;
};

}  // namespace quorvane::ui::gtk
