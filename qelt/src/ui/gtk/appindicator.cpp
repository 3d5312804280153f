#include "ui/gtk/appindicator.hpp"

#include <array>
#include <memory>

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

std::shared_ptr<const Indicator::Api> load(std::string& why) {
    for (const char* name : kLibraries) {
        auto opened = qelt_core::system::SharedLibrary::open(name);
        if (!opened) {
            why = opened.error().text();
            continue;
        }
        auto library = std::make_unique<qelt_core::system::SharedLibrary>(std::move(*opened));
        auto api = std::make_shared<Indicator::Api>();
        api->create = reinterpret_cast<decltype(api->create)>(library->symbol("app_indicator_new"));
        api->set_status = reinterpret_cast<decltype(api->set_status)>(library->symbol("app_indicator_set_status"));
        api->set_menu = reinterpret_cast<decltype(api->set_menu)>(library->symbol("app_indicator_set_menu"));
        if (api->create && api->set_status && api->set_menu) {
            // Never closed: the GObject types it registered stay registered for the process.
            (void)library.release();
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
    api->set_status(handle, kStatusActive);
    return std::unique_ptr<Indicator>(new Indicator(std::move(api), handle));
}

Indicator::~Indicator() {
    if (handle_) g_object_unref(handle_);
}

void Indicator::set_menu(GtkMenu* menu) { api_->set_menu(handle_, menu); }

}  // namespace quorvane::ui::gtk
