/*
 * Puts up the tray by one of two routes and keeps its menu current. Creation tries a status
 * notifier over the session bus first and falls back to GTK with the indicator library. Each
 * refresh derives the entries from the current status, then hands them to the notifier, or
 * rebuilds or relabels a GTK menu under the mutex. Choices from both routes end in the same event
 * function, which posts window openings to the shell, offers commands through its Ui or opens a
 * web address.
 */
#include "ui/gtk/tray.hpp"

#include <system_error>

#include "foundation/atomic_write.hpp"
#include "foundation/log.hpp"
#include "ui/desktop_actions.hpp"
#include "ui/gtk/appindicator.hpp"
#include "ui/gtk/gtk_library.hpp"
#include "ui/gtk/shell.hpp"
#include "ui/gtk/system_tray.hpp"
#include "ui/overloaded.hpp"
#include "ui/png_image.hpp"
#include "ui/status_notifier/status_notifier.hpp"
#include "ui/tray_icon.hpp"

namespace quorvane::ui::gtk {

namespace fs = std::filesystem;
namespace log = qelt_core::log;

namespace {

// Made for one clickable item and owned by its signal connection. Both pointers are borrowed, so
// the tray and the shell must outlive the menu items.
struct ClickTarget {
    Tray* tray;
    Shell* shell;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<ClickTarget*>(data);
    target->tray->click(*target->shell, target->id);
}

// GObject calls this when the handler's closure is released, so a discarded menu item takes its
// target with it.
void free_click(gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }

// The product mark for the tray, white on transparent, written where the indicator library
// can read it by path.
std::optional<fs::path> write_tray_icon(const app_context::WindowIcon& icon) {
    auto white = tray_mark_from_icon(icon.rgba, icon.width, icon.height);
    const auto png = encode_png(white, icon.width, icon.height);
    if (png.empty()) return std::nullopt;
    const fs::path dir = fs::path(g_get_user_runtime_dir()) / "quorvane-qelt";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    const fs::path file = dir / "tray.png";
    // Durability is not asked for, since the picture is written anew whenever an indicator is
    // created.
    if (!qelt_core::save_file_atomic(file, png, {.durable = false})) return std::nullopt;
    return file;
}

}  // namespace

std::unique_ptr<Tray> Tray::create(Shell& shell) {
    std::unique_ptr<Tray> tray(new Tray());
    std::string why;
    if (GDBusConnection* bus = status_notifier::session_bus_with_watcher(why)) {
        const auto& icon = shell.context().default_window_icon;
        status_notifier::StatusNotifier::Spec spec{
            std::string(kTrayId), status_notifier::icon_pixmaps(tray_mark_from_icon(icon.rgba, icon.width, icon.height), icon.width,
                                          icon.height)};
        Shell* target = &shell;
        tray->notifier_ = status_notifier::StatusNotifier::create(
            bus, std::move(spec), [target](const TrayItem& item) { on_tray_menu_event(*target, item); }, why);
        // Drops the reference held here, whether or not the notifier came up.
        g_object_unref(bus);
    }
    if (!tray->notifier_) tray->create_indicator(shell, why);
    shell.set_tray(tray.get());
    tray->refresh(shell);
    return tray;
}

// The older way, for desktops without a status-notifier watcher: GTK is loaded for it.
void Tray::create_indicator(Shell& shell, const std::string& no_bus) {
    log::info(kUiTarget, "tray through the indicator library", {log::field("reason", no_bus)});
    if (!toolkit().gtk_init_check(nullptr, nullptr)) {
        log::warn(kUiTarget, "no tray: the display could not be opened for the indicator");
        return;
    }
    // Set before the indicator is made, so it stays true when the library can't be loaded: refresh
    // then still builds a menu, which shown_texts can read.
    toolkit_ready_ = true;
    icon_path_ = write_tray_icon(shell.context().default_window_icon);
    std::string why;
    indicator_ = Indicator::create(std::string(kTrayId), icon_path_ ? icon_path_->string() : std::string(), why);
    if (!indicator_) {
        log::warn(kUiTarget, "no tray: the indicator library could not be loaded", {log::field("error", why)});
    }
}

bool Tray::shown() const {
    if (notifier_) return notifier_->shown();
    if (!indicator_) return false;
    return indicator_->shown_by_a_host() || xembed_system_tray_present();
}

Tray::~Tray() {
    // Gives back the reference refresh took; the items are borrowed from the menu and need no
    // release.
    if (shown_ && shown_->menu) g_object_unref(shown_->menu);
}

// Recurses into submenus with the same `items`, so the widgets collect depth first. Labels and
// clickable items are recorded; separators and submenu titles are not. For a label A, a submenu S
// holding item B, and an item C, `items` becomes A, B, C. The in-place path in refresh pairs these
// with menu_texts by index, so both must keep the same order and skip the same entries. The
// returned menu has a floating reference, which the caller must sink.
GtkMenu* Tray::build(Shell& shell, const std::vector<TrayEntry>& entries, std::vector<GtkMenuItem*>& items) {
    auto* menu = GTK_MENU(toolkit().gtk_menu_new());
    for (const auto& entry : entries) {
        GtkWidget* widget = nullptr;
        std::visit(Overloaded{
                       [&](const tray::Label& label) {
                           widget = toolkit().gtk_menu_item_new_with_label(label.text.c_str());
                           toolkit().gtk_widget_set_sensitive(widget, FALSE);
                           items.push_back(GTK_MENU_ITEM(widget));
                       },
                       [&](const tray::Item& item) {
                           widget = toolkit().gtk_menu_item_new_with_label(item.label.c_str());
                           items.push_back(GTK_MENU_ITEM(widget));
                           // The item travels as its string id, which click parses back into a
                           // TrayItem when the entry is activated.
                           g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                                                 new ClickTarget{this, &shell, tray_item_id_string(item.item)},
                                                 free_click, GConnectFlags{});
                       },
                       [&](const tray::Submenu& sub) {
                           widget = toolkit().gtk_menu_item_new_with_label(sub.label.c_str());
                           toolkit().gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget),
                                                               GTK_WIDGET(build(shell, sub.entries, items)));
                       },
                       [&](const tray::Separator&) { widget = toolkit().gtk_separator_menu_item_new(); },
                   },
                   static_cast<const TrayEntry::variant&>(entry));
        toolkit().gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    toolkit().gtk_widget_show_all(GTK_WIDGET(menu));
    return menu;
}

void Tray::refresh(Shell& shell) {
    const auto entries = build_tray_menu(current_status(shell.ui()), shell.setup_window_active());
    if (notifier_) {
        notifier_->update(entries);
        return;
    }
    if (!toolkit_ready_) return;
    auto keys = menu_structure_keys(entries);
    std::lock_guard lock(mutex_);
    // The new menu is built and handed to the indicator before the old one is released, so the
    // indicator is not left with a freed menu in between. Sinking the floating reference makes
    // this object an owner, matched by the unref here or in the destructor.
    if (!shown_ || shown_->structure != keys) {
        NativeMenu next;
        next.menu = GTK_MENU(g_object_ref_sink(build(shell, entries, next.items)));
        next.structure = std::move(keys);
        if (indicator_) indicator_->set_menu(next.menu);
        if (shown_ && shown_->menu) g_object_unref(shown_->menu);
        shown_ = std::move(next);
        return;
    }
    const auto texts = menu_texts(entries);
    // Same structure, so text i belongs to item i, and only labels that differ are set: with A, B,
    // C shown and A, D, C wanted, just the second widget is touched. The double bound keeps the
    // index inside both lists.
    for (std::size_t i = 0; i < texts.size() && i < shown_->items.size(); ++i) {
        const char* now = toolkit().gtk_menu_item_get_label(shown_->items[i]);
        if (!now || texts[i] != now) toolkit().gtk_menu_item_set_label(shown_->items[i], texts[i].c_str());
    }
}

std::vector<std::string> Tray::shown_texts() const {
    if (notifier_) return notifier_->shown_texts();
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    if (!shown_) return texts;
    for (auto* item : shown_->items) texts.emplace_back(toolkit().gtk_menu_item_get_label(item));
    return texts;
}

// An id that does not parse is ignored.
void Tray::click(Shell& shell, const std::string& id) {
    if (auto item = parse_tray_item_id(id)) on_tray_menu_event(shell, *item);
}

void on_tray_menu_event(Shell& shell, const TrayItem& item) {
    // The visitors capture this pointer by reference, but the posted lambdas copy it, because they
    // can run after this function has returned and its locals are gone.
    Shell* target = &shell;
    std::visit(Overloaded{
                   [&](const tray::Setup&) { target->post([target] { target->open_setup_window(); }); },
                   [&](const tray::Preferences&) { target->post([target] { target->open_preferences_window(); }); },
                   [&](const tray::Update&) { offer_ui_command(shell.ui(), qelt_core::daemon::local::UpdateApply{}); },
                   [&](const tray::Control&) { open_url(control_web_address()); },
                   [&](const tray::Workspace&) { open_url(kWorkspaceUrl); },
                   [&](const tray::Serve& serve) {
                       offer_ui_command(shell.ui(), qelt_core::daemon::local::SetServing{serve.pipeline_id, serve.serve});
                   },
                   [&](const tray::Quit&) { offer_ui_command(shell.ui(), qelt_core::daemon::local::Shutdown{}); },
               },
               item);
}

}  // namespace quorvane::ui::gtk
