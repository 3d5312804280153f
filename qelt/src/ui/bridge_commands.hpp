#pragma once

// The 24 commands the pages call through the web-view bridge: their names, how their
// arguments are taken from the page's object, where each runs, and how its answer gets back.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "json/value.hpp"
#include "ui/page_commands.hpp"
#include "ui/theme.hpp"
#include "ui/ui_state.hpp"

namespace quorvane::ui {

// The window operations of the shell; called on the main thread only.
class ShellWindows {
public:
    virtual ~ShellWindows() = default;
    virtual void open_setup_window() = 0;
    virtual void close_setup_window() = 0;
    virtual bool setup_window_active() = 0;
    virtual void open_preferences_window() = 0;
    // Restyles the page of every window, hidden ones included.
    virtual void restyle_pages(Theme theme) = 0;
};

struct CommandContext {
    Ui& ui;
    ShellWindows& windows;
    boost::asio::any_io_executor tasks;     // the shell runtime, where task commands run
    boost::asio::any_io_executor blocking;  // file work of the diagnostics
};

// Settles the page's promise; called exactly once, from whichever thread the command ends on.
using Responder = std::function<void(CommandReply)>;

inline constexpr std::array<std::string_view, 24> kCommandNames = {
    "status",       "catalog",        "request_deploy",  "set_serving",    "remove_model",  "apply_update",
    "quit_app",     "setup_begin",    "setup_wait",      "test_model",     "save_diagnostics", "open_setup",
    "close_setup",  "setup_active",   "open_preferences", "open_logs",     "open_control",  "open_workspace",
    "open_verification", "run_at_login", "set_run_at_login", "uninstall_device", "get_theme", "set_theme"};

// Runs the call: false when the name is none of the 24 (nothing ran; the caller rejects with
// command_not_found_text). Main-thread commands answer before it returns, task commands later.
bool invoke_handler(CommandContext& context, std::string_view name, const qelt_core::json::Value& args,
                    Responder respond);

std::string command_not_found_text(std::string_view name);

// The checked theme stored and sent to the open pages: the body of set_theme.
qelt_core::Status apply_theme(std::string_view name, const std::filesystem::path& data_root, ShellWindows& windows);

}  // namespace quorvane::ui
