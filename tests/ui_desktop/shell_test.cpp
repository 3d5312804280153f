#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app_context/context.hpp"
#include "daemon/local_command.hpp"
#include "display.hpp"
#include "foundation/paths.hpp"
#include "support/env_guard.hpp"
#include "support/fake_tools.hpp"
#include "support/file_text.hpp"
#include "ui/gtk/shell.hpp"
#include "ui/gtk/tray.hpp"
#include "ui/status_events.hpp"

namespace {

using namespace quorvane::ui;
namespace st = qelt_core::status;
using qelt_ui_test::pump_until;
using qelt_ui_test::run_in_page;

const quorvane::app_context::AppContext& app_context() {
    static const auto context = quorvane::app_context::generate_context(quorvane::app_context::embedded_web_assets());
    return context;
}

st::StatusSnapshot needs_setup_status() {
    st::StatusSnapshot s;
    s.version = "2.0.0";
    s.edition = "desktop";
    s.phase = st::AgentPhase::NeedsSetup;
    return s;
}

st::StatusSnapshot serving_status() {
    st::StatusSnapshot s = needs_setup_status();
    s.phase = st::AgentPhase::Serving;
    s.device = st::DeviceView{"dev-7f3a", std::string("rack-7")};
    s.transport_connected = true;
    st::ModelView chat;
    chat.pipeline_id = "p-chat";
    chat.model_name = "qwen2.5-7b-instruct-q4_k_m.gguf";
    chat.alias = "qwen2.5-7b";
    chat.installed = chat.serving = true;
    chat.port = 8101;
    chat.context = 8192;
    chat.size_bytes = 4683073952ull;
    chat.state = "loaded";
    st::ModelView whisper;
    whisper.pipeline_id = "p-stt";
    whisper.model_name = "whisper-small.bin";
    whisper.progress = st::ProgressView{"downloading", 42, 12500000, 90};
    s.models = {chat, whisper};
    s.engines = {{"llm", true, {"qwen2.5-7b"}, {{"qwen2.5-7b", 8192}}}};
    return s;
}

// The shell over a stand-in daemon: the test owns the status watch and reads the channel.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& why = qelt_ui_test::display_unavailable()) GTEST_SKIP() << "desktop tests skipped: " << *why;
        home_.emplace();
        home_->env().unset("QELT_THEME");
        status_.emplace(needs_setup_status());
        channel_ = qelt_core::daemon::make_local_command_channel(daemon_.get_executor());
        ui_.reset(new Ui{home_->data_root(), status_->subscribe(), channel_, {}});
        shell_ = std::make_unique<gtk::Shell>(*ui_, app_context());
        tray_ = gtk::Tray::create(*shell_);
    }

    void TearDown() override {
        tray_.reset();
        shell_.reset();
        qelt_ui_test::pump_for(std::chrono::milliseconds(50));
    }

    // Opens through the bridge's own command, as a page or the tray would, and waits for the
    // page to have its bridge.
    WebKitWebView* open(const std::string& label) {
        if (label == "setup") shell_->open_setup_window();
        else shell_->open_preferences_window();
        WebKitWebView* view = shell_->web_view(label);
        EXPECT_NE(view, nullptr);
        if (!view) return nullptr;
        // Not loading and titled: the page's load has finished. Right after the window asks
        // for its page the view is not loading yet either, still on its empty first document.
        EXPECT_TRUE(pump_until([&] {
            const char* title = webkit_web_view_get_title(view);
            return !webkit_web_view_is_loading(view) && title && *title &&
                   gtk_widget_get_visible(GTK_WIDGET(shell_->window(label)));
        }));
        EXPECT_EQ(run_in_page(view, "return typeof window.qeltBridge;"), "\"object\"");
        return view;
    }

    void start_status_events(bool needs_setup) {
        StatusEventSink sink;
        auto* shell = shell_.get();
        sink.emit_status = [shell](const std::string& json) { shell->emit_status(json); };
        sink.refresh_tray_menu = [shell] { shell->post([shell] { shell->refresh_tray(); }); };
        boost::asio::co_spawn(shell_->tasks(), status_event_task(ui_->status_watch, needs_setup, std::move(sink)),
                              boost::asio::detached);
    }

    std::optional<qelt_test::SandboxHome> home_;
    boost::asio::io_context daemon_;
    std::optional<qelt_core::WatchSender<st::StatusSnapshot>> status_;
    std::shared_ptr<qelt_core::daemon::LocalCommandChannel> channel_;
    std::unique_ptr<Ui> ui_;
    std::unique_ptr<gtk::Shell> shell_;
    std::unique_ptr<gtk::Tray> tray_;
};

TEST_F(ShellTest, SetupPageGetsTheStatusAndItsEvents) {
    auto* view = open("setup");
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(gtk_window_get_title(shell_->window("setup")), "Quorvane Qelt Setup");
    EXPECT_EQ(run_in_page(view, "return (await window.qeltBridge.invoke('status')).phase;"), "\"needs_setup\"");
    ASSERT_EQ(run_in_page(view, "window.__seen = []; await window.qeltBridge.listen('status', (s) => window.__seen.push(s));"
                                " return true;"),
              "true");
    start_status_events(true);
    auto next = serving_status();
    status_->send(next);
    EXPECT_TRUE(pump_until([&] {
        return run_in_page(view, "return window.__seen.some((s) => s.phase === 'serving' && s.models.length === 2);") ==
               "true";
    }));
    // The payload arrives as the page's own data, not as a script.
    EXPECT_EQ(run_in_page(view, "return typeof window.__seen[window.__seen.length - 1].serve_port;"), "\"number\"");
    EXPECT_EQ(run_in_page(view, "try { await window.qeltBridge.invoke('Status'); return 'resolved'; }"
                                " catch (e) { return e; }"),
              "\"Command Status not found\"");
    EXPECT_EQ(run_in_page(view, "try { await window.qeltBridge.invoke('set_serving', {pipelineId: 'p'}); return 1; }"
                                " catch (e) { return e; }"),
              "\"invalid args `serve` for command `set_serving`: command set_serving missing required key serve\"");
    status_->send(needs_setup_status());
    pump_until([&] { return run_in_page(view, "return window.__seen[window.__seen.length - 1].phase;") == "\"needs_setup\""; });
    qelt_ui_test::save_screenshot(shell_->window("setup"), "setup");
}

TEST_F(ShellTest, PreferencesOpenedTwiceIsOneWindowDestroyedOnClose) {
    EXPECT_FALSE(shell_->has_web_context());  // no web engine before the first window
    auto* view = open("preferences");
    ASSERT_NE(view, nullptr);
    GtkWindow* first = shell_->window("preferences");
    shell_->open_preferences_window();
    EXPECT_EQ(run_in_page(view, "await window.qeltBridge.invoke('open_preferences'); return 1;"), "1");
    EXPECT_EQ(shell_->labels(), (std::vector<std::string>{"preferences"}));
    EXPECT_EQ(shell_->window("preferences"), first);
    EXPECT_STREQ(gtk_window_get_title(first), "Quorvane Qelt Preferences");
    bool closed = false;
    shell_->set_last_window_closed([&] { closed = true; });
    gtk_window_close(first);
    // Destroyed, and with the last window the web engine goes too: its memory is returned.
    EXPECT_TRUE(pump_until([&] { return shell_->window("preferences") == nullptr && !shell_->has_web_context(); }));
    EXPECT_TRUE(closed);
    qelt_ui_test::pump_for(std::chrono::milliseconds(2500));  // past the delayed focus
    EXPECT_TRUE(shell_->labels().empty());
    auto* again = open("preferences");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(shell_->has_web_context());
    EXPECT_EQ(run_in_page(again, "return (await window.qeltBridge.invoke('status')).phase;"), "\"needs_setup\"");
}

// Escape on the preferences page closes its window, as its close button does.
TEST_F(ShellTest, EscapeClosesThePreferencesWindow) {
    auto* view = open("preferences");
    ASSERT_NE(view, nullptr);
    run_in_page(view, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return 1;");
    EXPECT_TRUE(pump_until([&] { return shell_->window("preferences") == nullptr; }));
}

// Tray hosts draw the icon on their own panel: it must be the white mark alone, the
// application tile's colour gone.
TEST_F(ShellTest, TrayIconIsTheWhiteMarkOnTransparency) {
    ASSERT_TRUE(tray_->icon_path().has_value());
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(tray_->icon_path()->c_str(), &error);
    ASSERT_NE(icon, nullptr) << (error ? error->message : "");
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    const int width = gdk_pixbuf_get_width(icon), height = gdk_pixbuf_get_height(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    auto at = [&](int x, int y) { return pixels + y * stride + x * 4; };
    std::size_t opaque = 0, clear = 0, coloured = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = at(x, y);
            if (p[3] >= 250) ++opaque;
            if (p[3] == 0) ++clear;
            if (p[3] > 0 && (p[0] < 250 || p[1] < 250 || p[2] < 250)) ++coloured;
        }
    }
    const double total = double(width) * height;
    EXPECT_EQ(coloured, 0u);  // every visible pixel is white
    // The mark covers a part of the square, not all of it, and the rest is see-through.
    EXPECT_GT(opaque / total, 0.05);
    EXPECT_LT(opaque / total, 0.5);
    EXPECT_GT(clear / total, 0.45);
    // The tile's corners and its plain top are clear; the dot at the ring's centre is drawn.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {width - 1, height - 1}, {width / 2, height / 10}})
        EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
    // The mark spans 0.64 of the icon's width, 152 x 100 of its units, its ring centred at (48, 48).
    const double unit = width * 0.64 / 152;
    const int dot_x = int((width - 152 * unit) / 2 + 48 * unit), dot_y = int((height - 100 * unit) / 2 + 48 * unit);
    EXPECT_GE(at(dot_x, dot_y)[3], 250);
    // The icon as a dark panel shows it, for the screenshots.
    GdkPixbuf* panel = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(panel, 0x2b2b2bff);
    gdk_pixbuf_composite(icon, panel, 0, 0, width, height, 0, 0, 1, 1, GDK_INTERP_NEAREST, 255);
    const auto shots = std::filesystem::path(QELT_TEST_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    gdk_pixbuf_save(panel, (shots / "shell-tray-icon.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(panel);
    g_object_unref(icon);
}

TEST_F(ShellTest, ThemeChangeRewritesTheFileAndTheOpenPages) {
    status_->send(serving_status());
    auto* view = open("preferences");
    ASSERT_NE(view, nullptr);
    const auto ui_json = qelt_core::ui_state_path(home_->data_root());
    for (const char* theme : {"dark", "light"}) {
        EXPECT_EQ(run_in_page(view, std::string("await window.qeltBridge.invoke('set_theme', {theme: '") + theme +
                                        "'}); return document.documentElement.dataset.theme;"),
                  std::string("\"") + theme + "\"");
        EXPECT_EQ(qelt_test::read_file(ui_json), std::string("{\n  \"theme\": \"") + theme + "\"\n}");
        EXPECT_EQ(run_in_page(view, "return await window.qeltBridge.invoke('get_theme');"), std::string("\"") + theme + "\"");
        qelt_ui_test::pump_for(std::chrono::milliseconds(500));
        qelt_ui_test::save_screenshot(shell_->window("preferences"), std::string("preferences-") + theme);
    }
    EXPECT_EQ(run_in_page(view, "await window.qeltBridge.invoke('set_theme', {theme: 'system'});"
                                " return document.documentElement.hasAttribute('data-theme');"),
              "false");
    EXPECT_EQ(run_in_page(view, "try { await window.qeltBridge.invoke('set_theme', {theme: 'Dark'}); return 1; }"
                                " catch (e) { return e; }"),
              "\"theme must be light, dark, or system\"");
}

TEST_F(ShellTest, WindowsOpenWithTheStoredTheme) {
    qelt_test::write_file(qelt_core::ui_state_path(home_->data_root()), R"({"theme":"dark"})");
    auto* view = open("setup");
    ASSERT_NE(view, nullptr);
    EXPECT_THAT(webkit_web_view_get_uri(view), ::testing::EndsWith("/setup.html?theme=dark"));
    // The page's own script applies the theme from its address: waited for, not taken at the
    // first look, since the view may report its load as done just before that script has run.
    std::string theme;
    EXPECT_TRUE(pump_until([&] {
        theme = run_in_page(view, "return document.documentElement.dataset.theme;");
        return theme == "\"dark\"";
    })) << "the page's theme is " << theme;
    qelt_ui_test::save_screenshot(shell_->window("setup"), "setup-dark");
}

TEST_F(ShellTest, OtherOriginsGetNoAnswerAndNoNavigation) {
    qelt_test::FakeTools tools(home_->env());
    auto* view = open("setup");
    ASSERT_NE(view, nullptr);
    const std::string own = webkit_web_view_get_uri(view);
    // A page that tries to leave for another origin stays where it is.
    run_in_page(view, "window.location.href = 'http://127.0.0.1:9/elsewhere'; return 1;");
    qelt_ui_test::pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(webkit_web_view_get_uri(view), own);

    // Loading another origin is refused outright.
    webkit_web_view_load_html(view, "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
    qelt_ui_test::pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(webkit_web_view_get_uri(view), own);

    // Even with that guard out of the way, a document of another origin in a view of ours
    // finds no bridge object, and the channel behind it runs nothing and answers nothing.
    g_signal_handlers_block_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, shell_.get());
    webkit_web_view_load_html(view, "<html><body>elsewhere</body></html>", "http://127.0.0.1:9/");
    ASSERT_TRUE(pump_until([&] {
        return !webkit_web_view_is_loading(view) && std::string_view(webkit_web_view_get_uri(view)) != own;
    }));
    EXPECT_EQ(run_in_page(view, "return typeof window.qeltBridge;"), "\"undefined\"");
    const std::string attempt = run_in_page(
        view,
        "const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qelt;"
        " if (!channel) return 'no channel';"
        " const reply = channel.postMessage(JSON.stringify({command: 'set_theme', args: {theme: 'dark'}}));"
        " const status = channel.postMessage(JSON.stringify({command: 'status', args: {}}));"
        " const settled = await Promise.race([Promise.allSettled([reply, status]).then((r) => JSON.stringify(r)),"
        "   new Promise((resolve) => setTimeout(() => resolve('no answer'), 2000))]);"
        " return settled;");
    EXPECT_NE(attempt, "\"no channel\"");
    // Settled without a value (or not at all): nothing of the agent reaches the document.
    EXPECT_THAT(attempt, ::testing::Not(::testing::HasSubstr("value"))) << attempt;
    EXPECT_FALSE(std::filesystem::exists(qelt_core::ui_state_path(home_->data_root())));
}

TEST_F(ShellTest, TrayFollowsTheStatus) {
    EXPECT_EQ(tray_->shown_texts(), (std::vector<std::string>{"Set Up Qelt\u2026", "Quit"}));
    open("setup");
    EXPECT_EQ(tray_->shown_texts(), (std::vector<std::string>{"Setup in progress\u2026", "Quit"}));
    status_->send(serving_status());
    shell_->refresh_tray();
    const auto texts = tray_->shown_texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "rack-7 \u2014 online");
    EXPECT_EQ(texts[1], "\u25cf qwen2.5-7b \u2014 serving :8101");
    tray_->click(*shell_, "serve:0:p-chat");
    tray_->click(*shell_, "status");
    std::optional<qelt_core::daemon::LocalCommand> sent;
    channel_->try_receive([&](boost::system::error_code, qelt_core::daemon::LocalCommand c) { sent = std::move(c); });
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(std::get<qelt_core::daemon::local::SetServing>(*sent), (qelt_core::daemon::local::SetServing{"p-chat", false}));
}

}  // namespace
