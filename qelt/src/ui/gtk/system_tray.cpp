/*
 * Asks the X server whether a client owns the tray selection of the default screen, going through
 * the toolkit's call table.
 */
#include "ui/gtk/system_tray.hpp"

#include <string>

#include "ui/gtk/gtk_library.hpp"

namespace quorvane::ui::gtk {

bool xembed_system_tray_present() {
    const auto& gtk = toolkit();
    auto* display = gtk.gdk_display_get_default();
    // A display other than X11 stops here, before the X11-only calls.
    if (!is_x11_display(display)) return false;
    Display* x = gtk.gdk_x11_display_get_xdisplay(display);
    const int screen = gtk.gdk_x11_screen_get_screen_number(gtk.gdk_screen_get_default());
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    constexpr unsigned long kNone = 0;
    return gtk.XGetSelectionOwner(x, gtk.XInternAtom(x, selection.c_str(), 0)) != kNone;
}

}  // namespace quorvane::ui::gtk
