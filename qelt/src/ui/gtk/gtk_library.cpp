/*
 * Looks up the GTK, GDK and Xlib calls by name through one library handle and keeps them in a
 * table, which toolkit() fills the first time it is asked and then returns unchanged. The type
 * checks go through the same table, but a null pointer is answered first and loads nothing.
 */
#include "ui/gtk/gtk_library.hpp"

#include "system/shared_library.hpp"

namespace quorvane::ui::gtk {

namespace {

// GDK, GdkPixbuf and Xlib come in as GTK's own dependencies: one handle finds them all.
constexpr const char* kSoname = "libgtk-3.so.0";

template <typename Function>
void bind(const qelt_core::system::SharedLibrary& library, const char* name, Function& out) {
    out = reinterpret_cast<Function>(library.required(kSoname, name));
}

GtkCalls load() {
    const auto& library = qelt_core::system::SharedLibrary::open_for_process(kSoname);
    GtkCalls calls;
// Each listed name serves both as the symbol looked up and as the member filled, so the two cannot
// drift apart.
#define QELT_GTK_BIND(name) bind(library, #name, calls.name);
    QELT_GTK_CALLS(QELT_GTK_BIND)
#undef QELT_GTK_BIND
    bind(library, "gdk_x11_display_get_type", calls.gdk_x11_display_get_type);
    bind(library, "gdk_x11_display_get_xdisplay", calls.gdk_x11_display_get_xdisplay);
    bind(library, "gdk_x11_screen_get_screen_number", calls.gdk_x11_screen_get_screen_number);
    bind(library, "XInternAtom", calls.XInternAtom);
    bind(library, "XGetSelectionOwner", calls.XGetSelectionOwner);
    return calls;
}

}  // namespace

const GtkCalls& toolkit() {
    static const GtkCalls calls = load();
    return calls;
}

bool is_window(GtkWidget* widget) {
    return widget && G_TYPE_CHECK_INSTANCE_TYPE(widget, toolkit().gtk_window_get_type());
}

bool is_x11_display(GdkDisplay* display) {
    return display && G_TYPE_CHECK_INSTANCE_TYPE(display, toolkit().gdk_x11_display_get_type());
}

}  // namespace quorvane::ui::gtk
