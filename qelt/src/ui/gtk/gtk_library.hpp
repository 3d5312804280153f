#pragma once

// GTK, loaded at run time and only where a window or the older tray needs it: the agent that
// shows its tray over the session bus never maps GTK, GDK, their image loader or X11. The
// headers give the calls' types; every call goes through the table below, never through a
// linked symbol, so the program cannot take a GTK symbol by mistake (it would not link).
// Type checks that would call a type function directly are written with is_window() and
// is_x11_display() instead.

#include <gtk/gtk.h>
// Xlib's macros (Status, Bool, None) would rename our own types: only the table's own file
// includes its header.
typedef struct _XDisplay Display;

namespace quorvane::ui::gtk {

#define QELT_GTK_CALLS(X)            \
    X(gdk_display_get_default)       \
    X(gdk_pixbuf_new_from_data)      \
    X(gdk_screen_get_default)        \
    X(gtk_container_add)             \
    X(gtk_init_check)                \
    X(gtk_main)                      \
    X(gtk_main_quit)                 \
    X(gtk_menu_item_get_label)       \
    X(gtk_menu_item_new_with_label)  \
    X(gtk_menu_item_set_label)       \
    X(gtk_menu_item_set_submenu)     \
    X(gtk_menu_new)                  \
    X(gtk_menu_shell_append)         \
    X(gtk_separator_menu_item_new)   \
    X(gtk_settings_get_default)      \
    X(gtk_widget_destroy)            \
    X(gtk_widget_get_toplevel)       \
    X(gtk_widget_get_visible)        \
    X(gtk_widget_in_destruction)     \
    X(gtk_widget_set_sensitive)      \
    X(gtk_widget_show_all)           \
    X(gtk_window_close)              \
    X(gtk_window_deiconify)          \
    X(gtk_window_get_type)           \
    X(gtk_window_new)                \
    X(gtk_window_present)            \
    X(gtk_window_set_default_size)   \
    X(gtk_window_set_geometry_hints) \
    X(gtk_window_set_icon)           \
    X(gtk_window_set_title)

struct GtkCalls {
#define QELT_GTK_MEMBER(name) decltype(&::name) name = nullptr;
    QELT_GTK_CALLS(QELT_GTK_MEMBER)
#undef QELT_GTK_MEMBER
    // GDK's X11 backend and Xlib, which GDK brings in.
    GType (*gdk_x11_display_get_type)() = nullptr;
    Display* (*gdk_x11_display_get_xdisplay)(GdkDisplay*) = nullptr;
    int (*gdk_x11_screen_get_screen_number)(GdkScreen*) = nullptr;
    unsigned long (*XInternAtom)(Display*, const char*, int) = nullptr;
    unsigned long (*XGetSelectionOwner)(Display*, unsigned long) = nullptr;
};

// The calls of the installed GTK 3, loaded on first use and kept for the process; a missing
// library or call ends the process with the loader's reason, as a linked one would.
const GtkCalls& toolkit();

bool is_window(GtkWidget* widget);
bool is_x11_display(GdkDisplay* display);

}  // namespace quorvane::ui::gtk
