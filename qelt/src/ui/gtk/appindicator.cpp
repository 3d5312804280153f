/*
 * Shows a tray icon through an indicator library that is looked up at run time. Creation tries the
 * known library names in order, takes the first one that has the three needed calls, and makes an
 * active indicator with it. The object then keeps the table of calls and the handle together, and
 * later operations go through these two.
 */
#include "ui/gtk/appindicator.hpp"

#include <array>

#include "system/shared_library.hpp"

namespace quorvane::ui::gtk {

struct Indicator::Api {
    void* (*create)(const char* id, const char* icon, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Both the Ayatana library and the older one it replaced speak the same calls.
constexpr std::array<const char*, 2> kLibraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

// The cast cannot check the signature, so the pointer types in Api must match the library's own
// functions.
template <typename Function>
bool bind(const qelt_core::system::SharedLibrary& library, const char* name, Function& out) {
    out = reinterpret_cast<Function>(library.symbol(name));
    return out != nullptr;
}

// On failure, why holds the reason of the last name tried. It may also hold text after success,
// when an earlier name failed, so the returned pointer decides.
std::shared_ptr<const Indicator::Api> load(std::string& why) {
    for (const char* name : kLibraries) {
        auto library = qelt_core::system::SharedLibrary::open(name);
        if (!library) {
            why = library.error().text();
            continue;
        }
        auto api = std::make_shared<Indicator::Api>();
        if (bind(*library, "app_indicator_new", api->create) && bind(*library, "app_indicator_set_status", api->set_status) &&
            bind(*library, "app_indicator_set_menu", api->set_menu)) {
            // Kept for the rest of the process: the library registers GObject types, which
            // cannot be unloaded.
            new qelt_core::system::SharedLibrary(std::move(*library));
            return api;
        }
        why = std::string(name) + " lacks the indicator calls";
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<Indicator> Indicator::create(const std::string& id, const std::string& icon_path, std::string& why) {
    auto api = load(why);
    if (!api) return nullptr;
    void* handle = api->create(id.c_str(), icon_path.c_str(), kCategoryApplicationStatus);
    if (!handle) {
        why = "the indicator could not be created";
        return nullptr;
    }
    // A new indicator starts out passive, which hosts do not show.
    api->set_status(handle, kStatusActive);
    return std::unique_ptr<Indicator>(new Indicator(std::move(api), handle));
}

Indicator::~Indicator() {
    if (handle_) g_object_unref(handle_);
}

void Indicator::set_menu(GtkMenu* menu) { api_->set_menu(handle_, menu); }

bool Indicator::shown_by_a_host() const {
    gboolean connected = FALSE;
    // g_object_get writes a whole gboolean, which is an int, so a C++ bool would be too small
    // here.
    g_object_get(handle_, "connected", &connected, nullptr);
    return connected;
}

}  // namespace quorvane::ui::gtk
