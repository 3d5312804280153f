#pragma once

// A private X display for the desktop tests (Debian's Xvfb), the GTK main loop pumped until
// a condition holds, scripts run in a web view, and window screenshots in the build folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "support/env_guard.hpp"
#include "support/program_run.hpp"

namespace qelt_ui_test {

// The display of this test program, started once; none (with the reason) when Xvfb or the
// desktop libraries are missing, and the tests skip.
const std::optional<std::string>& display_unavailable();

// Runs the GTK main loop until the condition holds; false when it did not within the limit.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));
void pump_for(std::chrono::milliseconds span);

// The body of an async function run in the page's world: its returned value as JSON text, or
// the thrown error as "error: <text>".
std::string run_in_page(WebKitWebView* view, const std::string& body,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// Saves what the window shows as "<build>/screenshots/shell-<name>.png": its path.
std::filesystem::path save_screenshot(GtkWindow* window, const std::string& name);
// The same for a window of another process, found by its title on the display.
std::optional<unsigned long> find_window_by_title(const std::string& title);
std::filesystem::path save_screenshot_of(unsigned long xid, const std::string& name);
// Waits, pumping the main loop, for a window of another process to appear under its title.
std::optional<unsigned long> wait_for_window(const std::string& title);
// Asks a window of another process to close, as a window manager's close button does.
void request_close(unsigned long xid);

// The processes below `root`, found through every process's parent; and whether a process
// has a library mapped whose file name holds `name`.
std::vector<int> descendant_processes(int root);
bool maps_library(int pid, const std::string& name);

// The environment of a desktop `quorvane run` as a user starts it: in `home`, on this test's
// display, with its session bus at `bus_address`, no control plane to reach and a free port.
qelt_test::EnvChanges desktop_agent_environment(const qelt_test::SandboxHome& home, const std::string& bus_address);

// A system tray on the display, as a panel's tray area is: it owns the tray selection of the
// screen while it lives (it draws nothing).
class TrayHost {
public:
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

private:
    unsigned long window_ = 0;
};

}  // namespace qelt_ui_test
