#include "ui/gtk/tray.hpp"

#include <system_error>

#include "foundation/log.hpp"
#include "ui/desktop_actions.hpp"
#include "ui/gtk/appindicator.hpp"
#include "ui/gtk/shell.hpp"
#include "ui/gtk/system_tray.hpp"
#include "ui/overloaded.hpp"
#include "ui/tray_icon.hpp"

namespace quorvane::ui::gtk {

namespace fs = std::filesystem;
namespace log = qelt_core::log;

namespace {

struct ClickTarget {
    Tray* tray;
    Shell* shell;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<ClickTarget*>(data);
    target->tray->click(*target->shell, target->id);
}

void free_click(gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }

// The product mark for the tray, white on transparent, written where the indicator library
// can read it by path.
std::optional<fs::path> write_tray_icon(const app_context::WindowIcon& icon) {
    auto white = tray_mark_from_icon(icon.rgba, icon.width, icon.height);
    if (white.empty()) return std::nullopt;
    auto* pixbuf = gdk_pixbuf_new_from_data(white.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr,
                                            nullptr);
    const fs::path dir = fs::path(g_get_user_runtime_dir()) / "quorvane-qelt";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    const fs::path file = dir / "tray.png";
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return std::nullopt;
    return file;
}

}  // namespace

std::unique_ptr<Tray> Tray::create(Shell& shell) {
    std::unique_ptr<Tray> tray(new Tray());
    tray->icon_path_ = write_tray_icon(shell.context().default_window_icon);
    std::string why;
    tray->indicator_ =
        Indicator::create(std::string(kTrayId), tray->icon_path_ ? tray->icon_path_->string() : std::string(), why);
    if (!tray->indicator_) {
        log::warn(kUiTarget, "no tray: the indicator library could not be loaded", {log::field("error", why)});
    }
    shell.set_tray(tray.get());
    tray->refresh(shell);
    return tray;
}

bool Tray::shown() const {
    if (!indicator_) return false;
    return indicator_->shown_by_a_host() || xembed_system_tray_present();
}

Tray::~Tray() {
    if (shown_ && shown_->menu) g_object_unref(shown_->menu);
}

GtkMenu* Tray::build(Shell& shell, const std::vector<TrayEntry>& entries, std::vector<GtkMenuItem*>& items) {
    auto* menu = GTK_MENU(gtk_menu_new());
    for (const auto& entry : entries) {
        GtkWidget* widget = nullptr;
        std::visit(Overloaded{
                       [&](const tray::Label& label) {
                           widget = gtk_menu_item_new_with_label(label.text.c_str());
                           gtk_widget_set_sensitive(widget, FALSE);
                           items.push_back(GTK_MENU_ITEM(widget));
                       },
                       [&](const tray::Item& item) {
                           widget = gtk_menu_item_new_with_label(item.label.c_str());
                           items.push_back(GTK_MENU_ITEM(widget));
                           g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                                                 new ClickTarget{this, &shell, tray_item_id_string(item.item)},
                                                 free_click, GConnectFlags{});
                       },
                       [&](const tray::Submenu& sub) {
                           widget = gtk_menu_item_new_with_label(sub.label.c_str());
                           gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(build(shell, sub.entries, items)));
                       },
                       [&](const tray::Separator&) { widget = gtk_separator_menu_item_new(); },
                   },
                   static_cast<const TrayEntry::variant&>(entry));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(GTK_WIDGET(menu));
    return menu;
}

void Tray::refresh(Shell& shell) {
    const auto entries = build_tray_menu(current_status(shell.ui()), shell.setup_window_active());
    auto keys = menu_structure_keys(entries);
    std::lock_guard lock(mutex_);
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
    for (std::size_t i = 0; i < texts.size() && i < shown_->items.size(); ++i) {
        const char* now = gtk_menu_item_get_label(shown_->items[i]);
        if (!now || texts[i] != now) gtk_menu_item_set_label(shown_->items[i], texts[i].c_str());
    }
}

std::vector<std::string> Tray::shown_texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    if (!shown_) return texts;
    for (auto* item : shown_->items) texts.emplace_back(gtk_menu_item_get_label(item));
    return texts;
}

void Tray::click(Shell& shell, const std::string& id) {
    if (auto item = parse_tray_item_id(id)) on_tray_menu_event(shell, *item);
}

void on_tray_menu_event(Shell& shell, const TrayItem& item) {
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
