#include "app_context/permissions.hpp"

#include <algorithm>

namespace quorvane::app_context {

namespace {

// The shell's built-in groups with the commands of their default sets. The defaults only read
// state (names, sizes, positions) or subscribe to events; nothing in them changes a window,
// the tray or the file system. Of all of them the pages use only event subscription.
std::vector<PermissionManifest> manifests() {
    return {
        {"core", "core:default", {}},
        {"core:app", "core:app:default", {"version", "name", "identifier"}},
        {"core:event", "core:event:default", {"listen", "unlisten", "emit", "emit_to"}},
        {"core:image", "core:image:default", {"size"}},
        {"core:menu", "core:menu:default", {"items", "is_checked", "is_enabled", "text"}},
        {"core:path", "core:path:default", {"resolve_directory", "join", "normalize", "basename", "dirname", "extname"}},
        {"core:resources", "core:resources:default", {"close"}},
        {"core:tray", "core:tray:default", {"get_by_id"}},
        {"core:webview", "core:webview:default", {"get_all_webviews", "webview_position", "webview_size"}},
        {"core:window", "core:window:default",
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "is_fullscreen",
          "is_minimized", "is_maximized", "is_focused", "is_visible", "title", "theme"}},
    };
}

}  // namespace

bool PermissionData::allows(std::string_view group, std::string_view command, std::string_view label,
                            bool served_locally) const {
    if (!served_locally) return false;
    return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
        return g.group == group && g.command == command &&
               std::find(g.windows.begin(), g.windows.end(), label) != g.windows.end();
    });
}

PermissionData build_permissions() {
    PermissionData data;
    data.manifests = manifests();
    data.core_default = {"core:path:default", "core:event:default",     "core:window:default",
                         "core:webview:default", "core:app:default",  "core:image:default",
                         "core:resources:default", "core:menu:default", "core:tray:default"};
    data.capability = {"core:default", {"popover", "preferences", "setup"}, true};

    // "core:default" expands to the nine default sets; each of their commands becomes one
    // grant for the capability's windows.
    for (auto set : data.core_default) {
        auto m = std::find_if(data.manifests.begin(), data.manifests.end(),
                              [&](const PermissionManifest& pm) { return pm.default_set == set; });
        if (m == data.manifests.end()) continue;
        for (auto command : m->default_commands)
            data.grants.push_back({std::string(m->group), std::string(command), data.capability.windows});
    }
    return data;
}

}  // namespace quorvane::app_context
