#pragma once

// The desktop shell on GTK 3 and WebKitGTK: the windows over the embedded pages served from
// our own URI scheme, the command bridge of their pages, the status event, and the runtime
// on which the task commands run. In the agent every window is a process of its own (see
// use_window_processes); the window process, and the tests, hold the windows themselves.
// Everything here runs on the main thread unless it says so.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app_context/context.hpp"
#include "ui/bridge_commands.hpp"
#include "ui/ui_state.hpp"

namespace quorvane::ui::gtk {

inline constexpr std::string_view kScheme = "qelt";
inline constexpr std::string_view kOrigin = "qelt://localhost";

// Whether an address belongs to our own pages (scheme and host exactly ours).
bool is_own_page(std::string_view uri);
// The policy the scheme handler sends with every page.
std::string content_security_policy(const app_context::WebAssetSet& assets, std::string_view page);
// The type the scheme handler declares for a path.
std::string_view content_type_for(std::string_view path);

// Runs `work` on the main thread, later; safe from any thread.
void post_to_main(std::function<void()> work);

class Tray;
class WindowProcesses;

class Shell final : public ShellWindows {
public:
    Shell(Ui& ui, const app_context::AppContext& context);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void open_setup_window() override;
    void close_setup_window() override;
    bool setup_window_active() override;
    void open_preferences_window() override;
    void restyle_pages(Theme theme) override;

    void open_window(const std::string& label, const std::string& title, int width, int height, bool with_minimum);

    // Runs `work` on the main thread later, unless the shell has gone by then; any thread.
    void post(std::function<void()> work);
    // The "status" event to every page of ours; safe from any thread.
    void emit_status(std::string status_json);
    void refresh_tray();
    void set_tray(Tray* tray) { tray_ = tray; }

    // The shell runtime (made on first use) and the pool for blocking work.
    boost::asio::any_io_executor tasks();
    Ui& ui() { return ui_; }
    const app_context::AppContext& context() const { return context_; }

    GtkWindow* window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;
    std::vector<std::string> labels() const;
    // Whether the web engine is up (it is only while a window is open).
    bool has_web_context() const { return web_context_ != nullptr; }
    // Called when no window is left (after which the web engine is let go).
    void set_last_window_closed(std::function<void()> handler) { last_window_closed_ = std::move(handler); }

    // From here on every window is a process of its own running `program` in the window
    // role (the agent: its web engine never loads here); without it windows open in this
    // process (the window process itself, and the tests of the windows).
    void use_window_processes(std::string program);
    // The window process: the page's bridge messages go to `relay` (the agent) as they came,
    // after the checks of the page and its origin, instead of to the commands here.
    void set_bridge_relay(std::function<void(std::string message, Responder respond)> relay) {
        relay_ = std::move(relay);
    }
    // Every window of this process brought forward; every window closed, in this process
    // or in its own.
    void present_windows();
    void close_windows();

    // Answers one call of a page (exposed for the bridge's signal handler).
    void handle_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);
    void handle_scheme_request(WebKitURISchemeRequest* request);
    void window_destroyed(const std::string& label);

private:
    struct Window {
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
    };

    WebKitWebView* make_web_view();
    WebKitWebContext* web_context();
    void release_web_context();

    Ui& ui_;
    const app_context::AppContext& context_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, Window, std::less<>> windows_;
    Tray* tray_ = nullptr;
    std::function<void()> last_window_closed_;
    std::function<void(std::string, Responder)> relay_;
    std::unique_ptr<WindowProcesses> processes_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // what posted work checks first

    std::unique_ptr<boost::asio::io_context> runtime_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> runtime_guard_;
    std::vector<std::thread> runtime_threads_;
    boost::asio::thread_pool blocking_{2};
    std::unique_ptr<CommandContext> commands_;
};

}  // namespace quorvane::ui::gtk
