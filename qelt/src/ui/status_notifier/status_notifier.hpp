#pragma once

// The tray icon spoken over the session bus, as desktops that host status-notifier items
// expect: the item (its id and its icon as pixels; no title, no tool tip) registered with the bus's
// status-notifier watcher, and its menu exported for the host to draw. GIO alone: no
// toolkit is loaded for it. Everything here runs on the thread whose default main context
// the agent runs (the main thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "ui/tray_model.hpp"

namespace quorvane::ui::status_notifier {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// One picture of the icon: ARGB32 pixels in network byte order, rows from the top.
struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// The icon at the sizes panels draw, from 8-bit RGBA (not premultiplied); none when the
// pixels do not fill the size.
std::vector<Pixmap> icon_pixmaps(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The session bus, when a status-notifier watcher is on it; none (the reason in `why`) when
// there is no bus or no watcher. The connection is the caller's reference.
GDBusConnection* session_bus_with_watcher(std::string& why);

class StatusNotifier {
public:
    struct Spec {
        std::string id;
        std::vector<Pixmap> icon;
    };
    // A menu item's click, with what the item does.
    using Clicked = std::function<void(const TrayItem&)>;

    // Exported on `bus` and registered with its watcher; none (the reason in `why`) when the
    // watcher refused it or could not be reached.
    static std::unique_ptr<StatusNotifier> create(GDBusConnection* bus, Spec spec, Clicked clicked, std::string& why);
    ~StatusNotifier();
    StatusNotifier(const StatusNotifier&) = delete;
    StatusNotifier& operator=(const StatusNotifier&) = delete;

    // The menu as it is now: the host is told of a new layout when its structure changed, of
    // new labels when only texts did.
    void update(const std::vector<TrayEntry>& entries);
    // Whether a host shows items now: the watcher holds this item and has a host.
    bool shown() const;
    std::vector<std::string> shown_texts() const;

    struct Node {
        std::int32_t id = 0;
        std::string label;  // as shown, without the menu's mnemonic escaping
        enum class Kind { root, label, item, submenu, separator } kind = Kind::item;
        std::vector<std::int32_t> children;
        std::string item_id;  // the tray item's id text, for an item
    };

    // For the bus's method and property calls (private use by the handlers).
    void handle_item_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
    GVariant* item_property(const char* name);
    void handle_menu_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
    GVariant* menu_property(const char* name);
    void watcher_appeared();
    void watcher_vanished();

private:
    StatusNotifier(GDBusConnection* bus, Spec spec, Clicked clicked);
    bool register_with_watcher(std::string& why);
    GVariant* layout_of(std::int32_t id, int depth, const std::vector<std::string>& names) const;
    GVariant* properties_of(const Node& node, const std::vector<std::string>& names) const;
    void emit(const char* path, const char* interface, const char* signal, GVariant* parameters);

    GDBusConnection* bus_;
    Spec spec_;
    Clicked clicked_;
    std::string bus_name_;
    std::vector<unsigned> registrations_;
    unsigned watch_ = 0;
    bool registered_ = false;

    mutable std::mutex mutex_;
    std::vector<Node> nodes_;  // by id: the root is 0
    std::vector<std::string> structure_;
    std::uint32_t revision_ = 0;
};

}  // namespace quorvane::ui::status_notifier
