#include "ui/gtk/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app_context/context.hpp"
#include "daemon/boot.hpp"
#include "daemon/main_loop.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "lifecycle/desktop_cache.hpp"
#include "onboard/session_file.hpp"
#include "system/heap.hpp"
#include "telemetry/system_sampler.hpp"
#include "ui/gtk/gtk_library.hpp"
#include "ui/gtk/shell.hpp"
#include "ui/gtk/tray.hpp"
#include "ui/gtk/window_processes.hpp"
#include "ui/png_image.hpp"
#include "ui/status_events.hpp"
#include "ui/status_notifier/status_notifier.hpp"

namespace quorvane::ui::gtk {

namespace fs = std::filesystem;
namespace log = qelt_core::log;
namespace asio = boost::asio;

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The process ends here from a daemon thread while the main thread is in the event loop:
// what was logged is flushed, and no static destructor runs under the other threads' feet.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

struct DaemonEnded {
    void operator()(std::exception_ptr failure, qelt_core::Status ended) const {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                ended = qelt_core::fail(qelt_core::CoreError::message(std::string("daemon task failed: ") + e.what()));
            } catch (...) {
                ended = qelt_core::fail(qelt_core::CoreError::message("daemon task failed"));
            }
        }
        if (ended) end_process(0);
        log::error(kUiTarget, "daemon failed", {log::field("error", ended.error().text())});
        end_process(1);
    }
};

struct ContextJob {
    const app_context::WebAssetSet* assets;
    std::optional<app_context::AppContext> made;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->made.emplace(app_context::generate_context(*job->assets));
    } catch (...) {
        std::fputs("the generated application context panicked during creation\n", stderr);
        end_process(101);
    }
    return nullptr;
}

app_context::AppContext generate_context_on_big_stack() {
    ContextJob job{&app_context::embedded_web_assets(), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        end_process(101);
    }
    pthread_join(thread, nullptr);
    return std::move(*job.made);
}

void set_if_unset(const char* name, const char* value) {
    if (!std::getenv(name)) ::setenv(name, value, 0);
}

// The service manager gives every process of a unit its invocation id.
bool run_by_the_user_service() {
    const auto id = qelt_core::env_text("INVOCATION_ID");
    return id && !id->empty();
}

// Ends the process the orderly way: the daemon refreshes the status, says offline, stops the
// engines, commits a staged update, then exits 0.
void shut_down_through_daemon(Shell& shell) {
    if (offer_ui_command(shell.ui(), qelt_core::daemon::local::Shutdown{})) return;
    asio::co_spawn(shell.tasks(), send_daemon_command(shell.ui(), qelt_core::daemon::local::Shutdown{}),
                   [](std::exception_ptr, qelt_core::Status sent) {
                       if (!sent) end_process(0);  // nothing left to shut down
                   });
}

}  // namespace

const app_context::AppContext& application_context() {
    static const app_context::AppContext context = generate_context_on_big_stack();
    return context;
}

void prepare_display_environment() {
    set_if_unset("GDK_BACKEND", "x11");
    set_if_unset("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // GDK would open OpenGL at start-up to choose its visuals, which maps the driver and its
    // compiler (about 50 MiB with Mesa) into an agent that may only ever show a tray icon.
    // The shell draws no GL of its own; the web engine opens its own display when a window
    // does.
    set_if_unset("GDK_GL", "disable");
}

void install_application_icon_if_missing() {
    const auto data_dir = qelt_core::user_data_dir();
    if (!data_dir) return;
    const fs::path dir = *data_dir / "icons/hicolor/512x512/apps";
    const fs::path icon = dir / (std::string(app_context::kApplicationId) + ".png");
    std::error_code ec;
    (void)fs::status(icon, ec);
    if (!ec) return;  // there already, whatever it holds
    fs::create_directories(dir, ec);
    if (ec) return;
    const auto& rgba = application_context().default_window_icon;
    const auto png = encode_png(rgba.rgba, rgba.width, rgba.height);
    if (png.empty()) return;
    if (!qelt_core::save_file_atomic(icon, png, {.durable = false})) return;
    if (const auto again = qelt_core::user_data_dir()) qelt_core::lifecycle::refresh_desktop_caches(*again);
}

qelt_core::Status run_ui(const fs::path& data_root) {
    prepare_display_environment();
    install_application_icon_if_missing();
    auto session = qelt_core::onboard::load_session(data_root);
    const bool needs_setup = session && !*session;
    // Without a window system there is no shell to run beside the daemon: nothing is started.
    // With a status-notifier watcher on the session bus the tray needs no toolkit here, and
    // only the window processes open the display; otherwise GTK opens it for the tray now.
    std::string no_bus;
    GDBusConnection* bus = status_notifier::session_bus_with_watcher(no_bus);
    const bool display_ready = bus ? qelt_core::env_text("DISPLAY").value_or("") != ""
                                   : toolkit().gtk_init_check(nullptr, nullptr);
    if (bus) g_object_unref(bus);
    if (!display_ready) {
        return qelt_core::fail(qelt_core::CoreError::message(
            "the desktop could not be opened (no graphical session: DISPLAY is not set or cannot be reached)"));
    }

    asio::io_context* daemon_runtime = nullptr;
    try {
        daemon_runtime = new asio::io_context();  // lives as long as the process
    } catch (const std::system_error& e) {
        return qelt_core::fail(qelt_core::CoreError::io(e.code()));
    }
    qelt_core::daemon::DaemonOptions options;
    options.device_sampler = std::make_shared<qelt_core::telemetry::SystemSampler>();
    auto made = qelt_core::daemon::new_daemon_handle(daemon_runtime->get_executor(), data_root, /*headless=*/false,
                                                      std::move(options));
    auto* ui = new Ui{data_root, std::move(made.status), std::move(made.commands), {}};
    asio::co_spawn(*daemon_runtime, qelt_core::daemon::daemon_main_loop(std::move(made.handle)), DaemonEnded{});
    const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < threads; ++i) std::thread([io = daemon_runtime] { io->run(); }).detach();

    // The shell, the tray and the state live until the process ends, which never returns here.
    auto* shell = new Shell(*ui, application_context());
    // Each window is a process of its own, so that closing it gives back all the web engine
    // took: its libraries and graphics stack cannot be unloaded from a process once mapped.
    shell->use_window_processes(std::string(kOwnProgram));
    auto* tray = Tray::create(*shell).release();
    // What start-up alone needed (the icons drawn and written, the pages' index read) is
    // given back: an agent that shows only a tray may run like that for weeks.
    qelt_core::system::return_free_heap_memory();
    // With the tray shown, or the service manager keeping the agent, a closed window only
    // closes the window: the device stays paired and serving, and Quit ends the agent. With
    // neither, nothing would be left to reach it, so the last window ends it.
    shell->set_last_window_closed([shell, tray] {
        if (tray->shown() || run_by_the_user_service()) {
            log::info(kUiTarget, "last window closed; the agent keeps running");
            return;
        }
        shut_down_through_daemon(*shell);
    });
    StatusEventSink sink;
    sink.emit_status = [shell](const std::string& json) { shell->emit_status(json); };
    sink.open_setup_window = [shell] { shell->post([shell] { shell->open_setup_window(); }); };
    sink.refresh_tray_menu = [shell] { shell->post([shell] { shell->refresh_tray(); }); };
    asio::co_spawn(shell->tasks(), status_event_task(shell->ui().status_watch, needs_setup, std::move(sink)),
                   asio::detached);
    if (needs_setup) shell->open_setup_window();
    // GTK's events, when the indicator opened it, come through the same default context.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    end_process(0);
}

}  // namespace quorvane::ui::gtk
