/*
 * Holds the windows and serves their pages. open_window() either hands the label to processes_ or
 * builds a GTK window around a web view, files it in windows_ and loads a page from the own
 * scheme, which handle_scheme_request() answers from the embedded assets. Calls from a page reach
 * handle_message(), which checks the page and passes the text to the relay or to a command; the
 * answer goes back on the main thread. Both look to windows_ to know a view, so an entry must
 * exist before its page loads. Other threads reach the shell through post().
 */
#include "ui/gtk/shell.hpp"

#include <utility>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "json/json.hpp"
#include "ui/bridge_message.hpp"
#include "ui/desktop_actions.hpp"
#include "ui/gtk/bridge_script.hpp"
#include "ui/gtk/gtk_library.hpp"
#include "ui/gtk/tray.hpp"
#include "ui/gtk/webkit_library.hpp"
#include "ui/gtk/window_processes.hpp"
#include "ui/theme.hpp"

namespace quorvane::ui::gtk {

namespace json = qelt_core::json;

namespace {

constexpr std::string_view kPagePrefix = "qelt://localhost/";

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Shared by the page-load handler and the delayed focus of one new window: whoever comes
// first shows it.
struct FocusOnce {
    std::atomic<bool> done{false};
};

void focus_window_once(GtkWindow* window, FocusOnce& flag) {
    if (flag.done.exchange(true)) return;
    toolkit().gtk_widget_show_all(GTK_WIDGET(window));
    toolkit().gtk_window_present(window);
}

// Each signal connection gets a copy of its own, freed by free_hooks() when the connection goes,
// so no handler depends on another's lifetime or on the entry in windows_.
struct WindowHooks {
    Shell* shell;
    std::string label;
    std::shared_ptr<FocusOnce> focus;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* hooks = static_cast<WindowHooks*>(data);
    if (auto* top = toolkit().gtk_widget_get_toplevel(GTK_WIDGET(view)); is_window(top))
        focus_window_once(GTK_WINDOW(top), *hooks->focus);
}

// The timer's own reference keeps `window` a valid pointer even if the window is destroyed before
// the timer fires; free_delayed_focus() drops it.
struct DelayedFocus {
    GtkWindow* window;  // a reference of its own
    std::shared_ptr<FocusOnce> focus;
};

gboolean on_delayed_focus(gpointer data) {
    auto* delayed = static_cast<DelayedFocus*>(data);
    if (!toolkit().gtk_widget_in_destruction(GTK_WIDGET(delayed->window)))
        focus_window_once(delayed->window, *delayed->focus);
    return G_SOURCE_REMOVE;
}

void free_delayed_focus(gpointer data) {
    auto* delayed = static_cast<DelayedFocus*>(data);
    g_object_unref(delayed->window);
    delete delayed;
}

gboolean on_setup_delete_refresh(GtkWidget*, GdkEvent*, gpointer data) {
    auto* hooks = static_cast<WindowHooks*>(data);
    Shell* shell = hooks->shell;
    shell->post([shell] { shell->refresh_tray(); });
    return FALSE;  // the setup window closes and is destroyed
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* hooks = static_cast<WindowHooks*>(data);
    hooks->shell->window_destroyed(hooks->label);
}

void free_hooks(gpointer data, GClosure*) { delete static_cast<WindowHooks*>(data); }

// Our pages stay in their windows; a web link goes to the user's browser, anything else nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit().webkit_navigation_policy_decision_get_navigation_action(
        reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    const char* uri = webkit().webkit_uri_request_get_uri(webkit().webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    // Only navigation inside the view is let through; an own page asked for in a new window falls
    // to the ignore below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(target)) {
        webkit().webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit().webkit_policy_decision_ignore(decision);
    // A user gesture is required, so a page's script cannot send the browser somewhere on its own.
    if (is_web_url(target) && webkit().webkit_navigation_action_is_user_gesture(action)) open_url(target);
    return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* hooks = static_cast<WindowHooks*>(data);
    Shell* shell = hooks->shell;
    shell->handle_message(shell->web_view(hooks->label), message, reply);
    return TRUE;
}

// A page of ours closing itself (Escape in the preferences) closes its window the way the
// window's own close button does.
void on_view_close(WebKitWebView* view, gpointer) {
    // gtk_window_close() goes through delete-event, which destroying the window directly would
    // skip, so the setup window's hook still runs.
    if (auto* top = toolkit().gtk_widget_get_toplevel(GTK_WIDGET(view)); is_window(top))
        toolkit().gtk_window_close(GTK_WINDOW(top));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Shell*>(data)->handle_scheme_request(request);
}

GVariant* string_arguments(std::initializer_list<std::pair<const char*, std::string>> entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, value] : entries)
        g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(value.c_str()));
    return g_variant_builder_end(&builder);
}

// WebKit runs the body as a function with the dictionary's keys as its arguments, so values such
// as the status JSON arrive as strings and need no escaping into script text. The result is not
// collected.
void call_page_function(WebKitWebView* view, std::string_view body, GVariant* arguments) {
    webkit().webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                            arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A successful reply must already be JSON text, since it goes in as it stands: a reply of true
// gives {"ok":true}. The error is turned into JSON here.
std::string reply_envelope(const CommandReply& reply) {
    if (reply) return "{\"ok\":" + *reply + "}";
    return "{\"err\":" + json::to_compact_json(reply.error()) + "}";
}

}  // namespace

bool is_own_page(std::string_view uri) { return uri.starts_with(kPagePrefix); }

// Each script hash of the page is added after 'self' with a space before it, so a page with none
// gets plain script-src 'self'; hashes of other kinds are skipped. Resources without a directive
// of their own here, such as styles and images, fall under default-src 'self'.
std::string content_security_policy(const app_context::WebAssetSet& assets, std::string_view page) {
    std::string scripts;
    for (const auto& hash : assets.policy_hashes_for(page)) {
        if (hash.kind != app_context::PolicyHashKind::script) continue;
        scripts += ' ';
        scripts += hash.source;
    }
    return fmt::format("default-src 'self'; script-src 'self'{}; object-src 'none'; base-uri 'none'", scripts);
}

// The match is by suffix and case: "a.mjs" does not end in ".js", hence its own test. The scheme
// handler also sends nosniff, so a new kind of asset needs a line here or it is served as plain
// bytes.
std::string_view content_type_for(std::string_view path) {
    auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

// The work moves to the heap because it may outlive this call; run_posted() calls it once and
// delete_posted() frees it when GLib lets the source go.
void post_to_main(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                               delete_posted);
}

Shell::Shell(Ui& ui, const app_context::AppContext& context) : ui_(ui), context_(context) {
    commands_ = std::make_unique<CommandContext>(CommandContext{ui_, *this, {}, blocking_.get_executor()});
}

// The web engine and its helper processes hold far more memory than the agent itself: they
// exist only while a window does.
WebKitWebContext* Shell::web_context() {
    if (web_context_) return web_context_;
    web_context_ = webkit().webkit_web_context_new();
    webkit().webkit_web_context_register_uri_scheme(web_context_, kScheme.data(), on_scheme_request, this, nullptr);
    auto* security = webkit().webkit_web_context_get_security_manager(web_context_);
    webkit().webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
    webkit().webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
    return web_context_;
}

void Shell::release_web_context() {
    if (!web_context_ || !windows_.empty()) return;
    g_object_unref(web_context_);
    web_context_ = nullptr;
}

// The order matters. The window processes go first, as they were given commands_ and a callback
// into this shell. The windows follow, then the runtime and the blocking pool, whose threads are
// joined while the members still exist. The web context goes last, after the windows built on it.
Shell::~Shell() {
    processes_.reset();
    for (auto& [label, window] : windows_) {
        // Without this, destroying a window would call window_destroyed(), which erases the entry
        // this loop stands on.
        g_signal_handlers_disconnect_matched(window.window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(on_window_destroy), nullptr);
        toolkit().gtk_widget_destroy(GTK_WIDGET(window.window));
    }
    windows_.clear();
    if (runtime_) {
        // stop() makes run() return without finishing queued work; the threads must be joined
        // before the io_context they run is freed.
        runtime_guard_.reset();
        runtime_->stop();
        for (auto& thread : runtime_threads_) thread.join();
    }
    blocking_.stop();
    blocking_.join();
    if (web_context_) g_object_unref(web_context_);
}

// Makes the runtime on the first call and puts its executor into commands_, so it must be called
// before a command that starts a task. The check of runtime_ has no lock, which keeps this method
// to the main thread.
boost::asio::any_io_executor Shell::tasks() {
    if (!runtime_) {
        runtime_ = std::make_unique<boost::asio::io_context>();
        // Without the guard run() would return as soon as there was no work, and both threads
        // would end.
        runtime_guard_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            runtime_->get_executor());
        for (int i = 0; i < 2; ++i) runtime_threads_.emplace_back([io = runtime_.get()] { io->run(); });
        commands_->tasks = runtime_->get_executor();
    }
    return runtime_->get_executor();
}

GtkWindow* Shell::window(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.window;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.view;
}

// Returns a copy, so close_windows() can go on through the list while closed windows leave the
// map.
std::vector<std::string> Shell::labels() const {
    if (processes_) return processes_->labels();
    std::vector<std::string> out;
    for (const auto& [label, window] : windows_) out.push_back(label);
    return out;
}

WebKitWebView* Shell::make_web_view() {
    auto* content = webkit().webkit_user_content_manager_new();
    std::string origin_pattern = std::string(kPagePrefix) + "*";
    const char* allow[] = {origin_pattern.c_str(), nullptr};
    auto* script = webkit().webkit_user_script_new(kBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit().webkit_user_content_manager_add_script(content, script);
    webkit().webkit_user_script_unref(script);
    webkit().webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeChannel.data(),
                                                                                    nullptr);
    auto* view = static_cast<WebKitWebView*>(g_object_new(webkit().webkit_web_view_get_type(), "web-context",
                                                          web_context(), "user-content-manager", content, nullptr));
    g_object_unref(content);
    auto* settings = webkit().webkit_web_view_get_settings(view);
    webkit().webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit().webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
    return view;
}

void Shell::use_window_processes(std::string program) {
    processes_ = std::make_unique<WindowProcesses>(std::move(program), ui_.data_root, *commands_,
                                                   [this](const std::string& label) { window_destroyed(label); });
}

void Shell::present_windows() {
    for (const auto& [label, window] : windows_) {
        toolkit().gtk_window_deiconify(window.window);
        toolkit().gtk_widget_show_all(GTK_WIDGET(window.window));
        toolkit().gtk_window_present(window.window);
    }
}

void Shell::close_windows() {
    for (const auto& label : labels()) {
        if (processes_)
            processes_->close(label);
        else if (auto* open = window(label))
            toolkit().gtk_window_close(open);
    }
}

void Shell::open_window(const std::string& label, const std::string& title, int width, int height, bool with_minimum) {
    if (processes_) {
        tasks();  // the task commands of its page need the runtime
        processes_->open(label);
        return;
    }
    if (auto* existing = window(label)) {
        toolkit().gtk_window_deiconify(existing);
        toolkit().gtk_widget_show_all(GTK_WIDGET(existing));
        toolkit().gtk_window_present(existing);
        return;
    }
    auto focus = std::make_shared<FocusOnce>();
    const Theme theme = read_theme_pref(ui_.data_root);
    std::string address = std::string(kPagePrefix) + label + ".html";
    if (theme != Theme::System) address += fmt::format("?theme={}", theme_name(theme));

    auto* window = GTK_WINDOW(toolkit().gtk_window_new(GTK_WINDOW_TOPLEVEL));
    toolkit().gtk_window_set_title(window, title.c_str());
    toolkit().gtk_window_set_default_size(window, width, height);
    if (with_minimum) {
        GdkGeometry geometry{};
        geometry.min_width = 560;
        geometry.min_height = 560;
        toolkit().gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (theme != Theme::System) {
        // GTK 3 keeps the dark preference per process: the newest window's choice holds.
        g_object_set(toolkit().gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == Theme::Dark,
                     nullptr);
    }
    const auto& icon = context_.default_window_icon;
    if (!icon.rgba.empty()) {
        // A pixel takes four bytes, so an icon 32 pixels wide has rows of 128 bytes. The pixbuf
        // does not copy them: context_ must keep the icon for as long as a window uses it.
        auto* pixbuf = toolkit().gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                          static_cast<int>(icon.width * 4), nullptr, nullptr);
        toolkit().gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }
    auto* view = make_web_view();
    toolkit().gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Filed before the load starts: the scheme handler refuses a view that is not in windows_, so
    // the page would not be found.
    windows_[label] = Window{window, view};

    auto hooks = [&] { return new WindowHooks{this, label, focus}; };
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), hooks(), free_hooks, GConnectFlags{});
    g_signal_connect_data(webkit().webkit_web_view_get_user_content_manager(view),
                          (std::string("script-message-with-reply-received::") + std::string(kBridgeChannel)).c_str(),
                          G_CALLBACK(on_script_message), hooks(), free_hooks, GConnectFlags{});
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroy), hooks(), free_hooks, GConnectFlags{});
    if (label == "setup")
        g_signal_connect_data(window, "delete-event", G_CALLBACK(on_setup_delete_refresh), hooks(), free_hooks,
                              GConnectFlags{});
    webkit().webkit_web_view_load_uri(view, address.c_str());
    // Shown at once (as the tray's "in progress" line expects); brought forward once loaded.
    toolkit().gtk_widget_show_all(GTK_WIDGET(window));
    // A page still loading after two seconds has its window brought forward anyway. The load
    // handler shares the flag, so whichever comes second does nothing.
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 2, on_delayed_focus,
                               new DelayedFocus{GTK_WINDOW(g_object_ref(window)), focus}, free_delayed_focus);
}

void Shell::open_setup_window() {
    open_window("setup", "Quorvane Qelt Setup", 900, 720, false);
    refresh_tray();
}

void Shell::close_setup_window() {
    if (processes_) processes_->close("setup");
    // gtk_window_close() only asks for the close, so the refresh below may still see the window;
    // window_destroyed() asks for another once the entry is gone.
    if (auto* setup = window("setup")) toolkit().gtk_window_close(setup);
    refresh_tray();
}

bool Shell::setup_window_active() {
    if (processes_) return processes_->is_open("setup");
    auto* setup = window("setup");
    return setup && toolkit().gtk_widget_get_visible(GTK_WIDGET(setup));
}

void Shell::open_preferences_window() { open_window("preferences", "Quorvane Qelt Preferences", 640, 700, true); }

void Shell::restyle_pages(Theme theme) {
    if (processes_) processes_->send_to_all(window_link::Restyle{std::string(theme_name(theme))});
    for (const auto& [label, window] : windows_) {
        call_page_function(window.view, kApplyThemeFunction,
                           string_arguments({{"theme", std::string(theme_name(theme))}}));
    }
}

// Holds alive_ weakly: once the shell is gone the lock fails and the work is dropped. The shell is
// destroyed on the main thread too, so it cannot go between the check and the call. The caller
// still needs a live shell when calling post().
void Shell::post(std::function<void()> work) {
    post_to_main([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
        if (alive.lock()) work();
    });
}

void Shell::emit_status(std::string status_json) {
    post([this, payload = std::move(status_json)] {
        if (processes_) processes_->send_to_all(window_link::Status{payload});
        for (const auto& [label, window] : windows_) {
            const char* uri = webkit().webkit_web_view_get_uri(window.view);
            if (!uri || !is_own_page(uri)) continue;  // the agent's state is for our pages only
            call_page_function(window.view, kEmitFunction,
                               string_arguments({{"event", "status"}, {"payload", payload}}));
        }
    });
}

void Shell::refresh_tray() {
    if (tray_) tray_->refresh(*this);
}

// Serves windows of this process and, through the callback, those in their own; erasing an absent
// label does nothing. In process mode labels() asks processes_, which must have dropped the label
// by then or the last close goes unnoticed.
void Shell::window_destroyed(const std::string& label) {
    windows_.erase(label);
    if (label == "setup") post([this] { refresh_tray(); });
    if (!labels().empty()) return;
    // Released once the window's own teardown has run.
    post([this] { release_web_context(); });
    if (last_window_closed_) last_window_closed_();
}

void Shell::handle_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
    // Only a page of ours, shown in one of our windows, gets an answer.
    const char* uri = view ? webkit().webkit_web_view_get_uri(view) : nullptr;
    // A refused message gets no reply at all, not even an error. The view is null when its window
    // is already gone.
    if (!uri || !is_own_page(uri) || !webkit().jsc_value_is_string(message)) return;
    char* text = webkit().jsc_value_to_string(message);
    std::string page_text = text ? text : "";
    g_free(text);
    // The answer may come after this method has returned, so references keep the script context
    // and the reply. The posted work drops both, so `respond` must be called exactly once: never
    // would leak them and leave the page waiting, twice would release them twice.
    auto* js = static_cast<JSCContext*>(g_object_ref(webkit().jsc_value_get_context(message)));
    webkit().webkit_script_message_reply_ref(reply);
    Responder respond = [reply, js](CommandReply answer) {
        // The page's promise is settled on the main thread, whichever thread the command ended on.
        post_to_main([reply, js, envelope = reply_envelope(answer)] {
            auto* value = webkit().jsc_value_new_string(js, envelope.c_str());
            webkit().webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit().webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
    if (relay_) {
        relay_(std::move(page_text), std::move(respond));
        return;
    }
    auto call = read_bridge_message(page_text);
    if (!call) {
        respond(std::unexpected(std::move(call.error())));
        return;
    }
    tasks();  // the task commands need the runtime
    // `respond` is used again when no handler takes the command, so a call that returns false must
    // not have answered already.
    if (!invoke_handler(*commands_, call->command, call->args, respond))
        respond(std::unexpected(command_not_found_text(call->command)));
}

void Shell::handle_scheme_request(WebKitURISchemeRequest* request) {
    auto* view = webkit().webkit_uri_scheme_request_get_web_view(request);
    const char* uri = webkit().webkit_uri_scheme_request_get_uri(request);
    bool ours = false;
    // A request from a view outside windows_ is refused even if its address is right.
    for (const auto& [label, window] : windows_) ours = ours || window.view == view;
    std::string path = webkit().webkit_uri_scheme_request_get_path(request)
                           ? webkit().webkit_uri_scheme_request_get_path(request)
                           : "/";
    // The root stands for the setup page. The query is not part of the path, so "preferences.html"
    // is found with or without a theme.
    if (path.empty() || path == "/") path = "/setup.html";
    auto body = ours && uri && is_own_page(uri) ? context_.assets->lookup_asset(path) : std::nullopt;
    if (!body) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit().webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new() copies the body, so the stream can be read after this method returns.
    auto* bytes = g_bytes_new(body->data(), body->size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit().webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    const std::string type(content_type_for(path));
    webkit().webkit_uri_scheme_response_set_content_type(response, type.c_str());
    auto* headers = webkit().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Uses the path after the root was replaced, so the root gets the hashes of setup.html.
    webkit().soup_message_headers_append(headers, "Content-Security-Policy",
                                         content_security_policy(*context_.assets, path).c_str());
    webkit().soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit().soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes over the headers, so they are not released below.
    webkit().webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit().webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace quorvane::ui::gtk
