/*
 * Gives the desktop tests a private X display and the means to drive and inspect windows on it.
 * The first call of display_unavailable() starts Xvfb, points the environment at it and
 * initialises GTK; the window, screenshot and tray functions use GDK's default display, so that
 * call has to come first and report no reason. Waiting is done by pump_until, which runs the GLib
 * main loop on the calling thread so that callbacks arrive meanwhile. Windows of other processes
 * are reached by X id under an error trap, and the processes themselves are examined through
 * /proc.
 */
#include "display.hpp"

#include "support/free_port.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "system/process.hpp"

// Xlib's macros (Status, Bool, None) would rename our own types: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace qelt_ui_test {

namespace fs = std::filesystem;

namespace {

// Either unavailable holds the reason why there is no display, or server holds the running Xvfb.
// The server handle must stay here for as long as the display is used, because dropping it ends
// the process.
struct DisplayState {
    std::optional<std::string> unavailable;
    std::optional<qelt_core::system::Process> server;
};

bool executable_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to the usual system directories; a PATH that is set but empty finds
    // nothing.
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path dir(std::string(rest.substr(0, colon)));
        if (::access((dir / name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

DisplayState start_display() {
    DisplayState state;
    if (!executable_on_path("Xvfb")) {
        state.unavailable = "Xvfb is not installed (QELT_EDITION=desktop scripts/install-deps installs it)";
        return state;
    }
    // Xvfb picks a free display itself and writes its number: a number chosen here could be
    // taken by a test starting beside this one between the look and the start.
    const fs::path chosen = fs::temp_directory_path() / ("qelt-xvfb-" + std::to_string(::getpid()));
    // A server that does not spawn, exits early or writes no usable number costs one attempt. A
    // GTK failure further down is final and is not retried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::error_code ignored;
        // Output is appended to this file, so a number left by an earlier attempt would be read as
        // the new one.
        fs::remove(chosen, ignored);
        qelt_core::system::ProcessSpec spec;
        spec.program = "Xvfb";
        spec.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"};
        spec.stdin_null = true;
        spec.stdout_to = qelt_core::system::Redirect::append_to(chosen);
        spec.stderr_to = qelt_core::system::Redirect::null();
        auto server = qelt_core::system::Process::spawn(spec);
        if (!server) continue;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string number;
        // Ends early when the server dies, so a broken start does not use up the whole 30 seconds.
        while (server->running() && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(chosen);
            std::string line;
            // getline sets eof when the text stops before a line feed. Such a line may be half
            // written: "10" could still become "103", so it is read again on the next round.
            if (std::getline(in, line) && !in.eof()) {
                number = line;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fs::remove(chosen, ignored);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // GTK reads the display and backend settings as it opens, which is why the environment is
        // changed before this call. Processes started later inherit the same settings.
        if (!gtk_init_check(nullptr, nullptr)) {
            state.unavailable = "GTK could not open the Xvfb display";
            return state;
        }
        state.server = std::move(*server);
        return state;
    }
    state.unavailable = "no Xvfb display could be started";
    return state;
}

// Completion of the call made in run_in_page. Filling the optional behind data is what ends the
// wait there, so both the error path and the success path must set it.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* out = static_cast<std::optional<std::string>*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        *out = std::string("error: ") + (error ? error->message : "unknown");
        if (error) g_error_free(error);
        return;
    }
    // The result is JSON text, so a page string keeps its quotes. A null return means the value
    // has no JSON form, as with undefined.
    char* json = jsc_value_to_json(value, 0);
    *out = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
}

fs::path screenshot_path(const std::string& name) {
    const fs::path dir = fs::path(QELT_TEST_BINARY_DIR) / "screenshots";
    // A directory that already exists is no error, and other failures are left to show when the
    // picture is saved.
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir / ("shell-" + name + ".png");
}

}  // namespace

const std::optional<std::string>& display_unavailable() {
    // Started once for the program and left to die with it (the handle kills it at exit).
    static DisplayState state = start_display();
    return state.unavailable;
}

// The condition is tested before the deadline, so it runs at least once and one that already holds
// succeeds even with a limit of zero. The loop step never blocks; the thread sleeps 5 ms only when
// there was nothing to dispatch, which keeps bursts of events fast and idle waits cheap.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The condition never holds, so this runs the loop for the full span and the false result carries
// no meaning.
void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

// The body is run as the body of an async function: it needs a return to hand back a value and may
// await a promise. Failures come back as text starting with "error: ", not as a separate result.
std::string run_in_page(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
    std::optional<std::string> out;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_evaluated, &out);
    if (!pump_until([&] { return out.has_value(); }, limit)) return "error: no answer in time";
    return *out;
}

fs::path save_screenshot(GtkWindow* window, const std::string& name) {
    const fs::path path = screenshot_path(name);
    pump_for(std::chrono::milliseconds(300));  // let the last frame reach the server
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A widget has no GdkWindow until it is realized, in which case there is nothing to copy and
    // the path stays empty.
    if (!gdk) return {};
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot) return {};
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return path;
}

static std::optional<unsigned long> find_window_by_title_unguarded(Display* display, const std::string& title);
static fs::path save_screenshot_of_unguarded(unsigned long xid, const std::string& name);

std::optional<unsigned long> find_window_by_title(const std::string& title) {
    // The windows walked belong to other processes (a window process, WebKit's helpers) and
    // may go away mid-walk: the X error that follows is not this process's fault.
    GdkDisplay* gdk_display = gdk_display_get_default();
    // Without the trap GDK's own handler would end the test program on the first X error. Each
    // push needs its pop on the way out, which is why the walk itself lives in a separate function
    // with several returns.
    gdk_x11_display_error_trap_push(gdk_display);
    const auto found = find_window_by_title_unguarded(gdk_x11_display_get_xdisplay(gdk_display), title);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return found;
}

fs::path save_screenshot_of(unsigned long xid, const std::string& name) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    // The window can vanish between being found and being copied, so this is guarded like the
    // search.
    gdk_x11_display_error_trap_push(gdk_display);
    auto path = save_screenshot_of_unguarded(xid, name);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return path;
}

static std::optional<unsigned long> find_window_by_title_unguarded(Display* display, const std::string& title) {
    // Walks the tree from the root with a stack instead of recursion. XQueryTree lists children
    // from bottom to top and the last one pushed is taken first, so among siblings with the same
    // title the topmost wins.
    std::vector<Window> pending{DefaultRootWindow(display)};
    while (!pending.empty()) {
        const Window current = pending.back();
        pending.pop_back();
        char* name = nullptr;
        // Many windows carry no title; XFetchName then returns zero and the walk goes on to their
        // children.
        if (XFetchName(display, current, &name) && name) {
            const bool match = title == name;
            XFree(name);
            if (match) return current;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // A window that has gone makes the query fail and only its branch is skipped.
        if (XQueryTree(display, current, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) pending.push_back(children[i]);
            if (children) XFree(children);
        }
    }
    return std::nullopt;
}

static fs::path save_screenshot_of_unguarded(unsigned long xid, const std::string& name) {
    const fs::path path = screenshot_path(name);
    // Wraps a window this process did not create. The result is null when the id no longer exists,
    // and the reference is dropped below without closing the window.
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), xid);
    if (!foreign) return {};
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(foreign, 0, 0, gdk_window_get_width(foreign), gdk_window_get_height(foreign));
    if (shot) {
        gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }
    g_object_unref(foreign);
    return path;
}

// Sends the message a window manager sends when the user clicks the close button. The owner can
// run its own close handling, unlike with a forced kill.
void request_close(unsigned long xid) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes the payload an array of longs, so the protocol atom goes into l[0] and the
    // time into l[1].
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, xid, False, NoEventMask, &event);
    // Nothing here waits for a reply, so the request could otherwise stay in Xlib's output buffer.
    XFlush(display);
}

namespace {

// A file that cannot be opened gives an empty string. Callers rely on this, since a process may
// end between being listed and being read.
std::string whole_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<int> descendant_processes(int root) {
    std::map<int, int> parents;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = whole_file(entry.path() / "stat");
        // The name in parentheses may itself hold spaces and parentheses, so the fields are
        // counted from the last one. In "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        int parent = -1;
        rest >> state >> parent;
        parents[std::stoi(name)] = parent;
    }
    std::vector<int> out;
    for (const auto& [pid, parent] : parents) {
        // Climbs from each process towards init and keeps it if root is met on the way. With 100
        // as root, 200 its child and 300 below that, 300 goes to 200 and then 100 and is kept. A
        // parent missing from the snapshot ends the climb, and root itself is not in the result
        // unless it descends from itself.
        for (int up = parent; up > 1; up = parents.count(up) ? parents[up] : -1) {
            if (up == root) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

// Matches any part of the mapping list, so a library name without its version suffix is enough. A
// process that has ended gives false.
bool maps_library(int pid, const std::string& name) {
    return whole_file(fs::path("/proc") / std::to_string(pid) / "maps").find(name) != std::string::npos;
}

std::optional<unsigned long> wait_for_window(const std::string& title) {
    std::optional<unsigned long> found;
    // The search is repeated on every turn of the main loop, so windows of this process can also
    // come up meanwhile. After 90 seconds the result is still empty.
    pump_until([&] { return (found = find_window_by_title(title)).has_value(); }, std::chrono::seconds(90));
    return found;
}

// Keeps an agent under test inside the sandbox: its home, data, config and runtime directories lie
// below it and its serve port is a free one. DISPLAY is copied from this process, so the display
// must have been started before.
qelt_test::EnvChanges desktop_agent_environment(const qelt_test::SandboxHome& home, const std::string& bus_address) {
    return {{"HOME", home.home().string()},
            {"XDG_DATA_HOME", (home.base() / "data").string()},
            {"XDG_CONFIG_HOME", (home.base() / "config").string()},
            {"XDG_RUNTIME_DIR", (home.base() / "run").string()},
            {"QELT_ROOT", home.data_root().string()},
            {"QELT_SERVE_PORT", std::to_string(qelt_test::free_loopback_port())},
            {"QELT_API_BASE", "http://127.0.0.1:9/api/v1"},
            {"QELT_LOG", "info"},
            {"QELT_THEME", std::nullopt},
            {"INVOCATION_ID", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address},
            {"DISPLAY", std::getenv("DISPLAY")}};
}

TrayHost::TrayHost() {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // Tray icons look for the owner of a selection named after the screen, _NET_SYSTEM_TRAY_S0 for
    // screen 0. Owning it is what makes a tray appear present; the window needs no mapping for
    // that.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    XSetSelectionOwner(display, XInternAtom(display, selection.c_str(), False), window_, CurrentTime);
    // Returns once the server has handled the requests, so a program started afterwards finds the
    // owner.
    XSync(display, False);
}

TrayHost::~TrayHost() {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // The server releases the selection when its owner window is destroyed, so the tray is gone
    // again for the next test.
    XDestroyWindow(display, window_);
    XSync(display, False);
}

}  // namespace qelt_ui_test
