#pragma once

namespace quorvane::ui::gtk {

// Whether an XEmbed system tray (the older panels' tray area, where the indicator library
// puts its fallback icon) manages the default screen of the X display.
bool xembed_system_tray_present();

}  // namespace quorvane::ui::gtk
