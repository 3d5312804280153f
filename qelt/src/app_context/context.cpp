/*
 * Fills the shell's start-up context from constants, the embedded icon and the caller's asset set,
 * held by address, so it must outlive the context.
 */
#include "app_context/context.hpp"

#include "app_context/embedded_table.hpp"

namespace quorvane::app_context {

AppContext generate_context(const WebAssetSet& assets) {
    const auto& t = embedded::table();
    AppContext c;
    c.config = {"Quorvane Qelt", kApplicationId, "web/dist", {"icons/icon.png", "icons/icon.ico"}};
    c.package = {"Quorvane Qelt", {2, 0, 0, {}, {}}, "2.0.0", "", "", "qelt"};
    // Four bytes per pixel, multiplied as std::size_t from the first factor.
    c.default_window_icon = {{t.window_icon_rgba, std::size_t{t.icon_width} * t.icon_height * 4}, t.icon_width, t.icon_height};
    c.assets = &assets;
    c.permissions = build_permissions();
    return c;
}

}  // namespace quorvane::app_context
