#include "ui/gtk/system_tray.hpp"

#include <string>

#include <gdk/gdk.h>
// Xlib's macros (Status, Bool, None) would rename our own types: this file holds nothing else.
#include <gdk/gdkx.h>

namespace quorvane::ui::gtk {

bool xembed_system_tray_present() {
    auto* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace quorvane::ui::gtk
