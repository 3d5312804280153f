/*
 * Runs the commands that a page calls by name and answers each through its responder. A name is
 * matched in order, its arguments are read from the JSON value, and then the work either starts as
 * a coroutine that answers when it ends or is done on the spot and answered before returning. A
 * reply is JSON text on success and a plain message on failure. Bad arguments are answered at
 * once, before any work starts.
 */
#include "ui/bridge_commands.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "json/json.hpp"
#include "ui/desktop_actions.hpp"

namespace quorvane::ui {

namespace json = qelt_core::json;
namespace local = qelt_core::daemon::local;

namespace {

// Replies carry JSON text, so a command with no result answers with the JSON null and not with an
// empty string.
constexpr std::string_view kNull = "null";

// One page argument of `command`, read as T; the first one that fails decides the message.
template <typename T>
std::expected<T, std::string> take(const json::Value& args, std::string_view key, std::string_view command) {
    // Arguments that are not an object leave this null and so are reported like a missing key. For
    // request_deploy without modelId the reason reads "command request_deploy missing required key
    // modelId".
    const json::Value* value = nullptr;
    if (const auto* object = args.as_object()) value = object->find(key);
    std::string reason;
    if (!value) {
        reason = fmt::format("command {} missing required key {}", command, key);
    } else {
        auto read = json::from_json_value<T>(*value);
        if (read) return std::move(*read);
        reason = read.error().message;
    }
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// The responder moves into the completion handler, which lives until the coroutine ends, so the
// caller's frame may be gone by then.
void spawn_reply(CommandContext& context, boost::asio::awaitable<CommandReply> body, Responder respond) {
    boost::asio::co_spawn(context.tasks, std::move(body),
                          [respond = std::move(respond)](std::exception_ptr failure, CommandReply reply) {
                              if (failure) {
                                  try {
                                      // An exception_ptr can't be inspected directly; rethrowing
                                      // it is the way to get at the message. Both catches turn it
                                      // into a reply, so the page gets an answer and the exception
                                      // doesn't leave the handler.
                                      std::rethrow_exception(failure);
                                  } catch (const std::exception& e) {
                                      reply = std::unexpected(std::string("internal error: ") + e.what());
                                  } catch (...) {
                                      reply = std::unexpected(std::string("internal error"));
                                  }
                              }
                              // Success, a failed reply and an exception all meet here, so the
                              // responder is called once for each finished task.
                              respond(std::move(reply));
                          });
}

// Reduces a status to a reply: the error's text on failure, JSON null on success.
CommandReply null_or(const qelt_core::Status& done) {
    if (!done) return std::unexpected(done.error().text());
    return std::string(kNull);
}

}  // namespace

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

qelt_core::Status apply_theme(std::string_view name, const std::filesystem::path& data_root, ShellWindows& windows) {
    const auto theme = parse_theme_name(name);
    if (!theme) return qelt_core::fail(qelt_core::CoreError::message(std::string(kBadThemeName)));
    // The preference is stored before the pages change. If writing fails, the windows keep their
    // look, and an unknown name has already been refused with nothing written.
    if (auto written = write_theme_pref(data_root, *theme); !written) return written;
    windows.restyle_pages(*theme);
    return {};
}

// The result says whether the name is known, not whether the command worked: a bad argument is
// answered with an error and still returns true. The comma in the return statements runs the call
// first and then yields true.
bool invoke_handler(CommandContext& context, std::string_view name, const json::Value& args, Responder respond) {
    Ui& ui = context.ui;
    // Task commands: the promise settles when the task ends.
    if (name == "status") return spawn_reply(context, status_command(ui), std::move(respond)), true;
    if (name == "catalog") return spawn_reply(context, catalog_command(ui), std::move(respond)), true;
    if (name == "request_deploy") {
        auto model = take<std::string>(args, "modelId", name);
        // The error goes straight to the responder and no coroutine is started.
        if (!model) return respond(std::unexpected(std::move(model.error()))), true;
        return spawn_reply(context, request_deploy_command(ui, std::move(*model)), std::move(respond)), true;
    }
    if (name == "set_serving") {
        auto pipeline = take<std::string>(args, "pipelineId", name);
        // Arguments are checked one after the other, so if both are bad the page hears only about
        // pipelineId.
        if (!pipeline) return respond(std::unexpected(std::move(pipeline.error()))), true;
        auto serve = take<bool>(args, "serve", name);
        if (!serve) return respond(std::unexpected(std::move(serve.error()))), true;
        LocalCommand command = local::SetServing{std::move(*pipeline), *serve};
        return spawn_reply(context, channel_command(ui, std::move(command)), std::move(respond)), true;
    }
    if (name == "remove_model") {
        auto pipeline = take<std::string>(args, "pipelineId", name);
        if (!pipeline) return respond(std::unexpected(std::move(pipeline.error()))), true;
        LocalCommand command = local::RemoveModel{std::move(*pipeline)};
        return spawn_reply(context, channel_command(ui, std::move(command)), std::move(respond)), true;
    }
    if (name == "apply_update")
        return spawn_reply(context, channel_command(ui, LocalCommand{local::UpdateApply{}}), std::move(respond)), true;
    // Quitting takes the same channel as the other agent commands, so its reply also waits for
    // that coroutine to end.
    if (name == "quit_app")
        return spawn_reply(context, channel_command(ui, LocalCommand{local::Shutdown{}}), std::move(respond)), true;
    if (name == "setup_begin") return spawn_reply(context, setup_begin_command(ui), std::move(respond)), true;
    if (name == "setup_wait") return spawn_reply(context, setup_wait_command(ui), std::move(respond)), true;
    if (name == "test_model") {
        auto alias = take<std::string>(args, "alias", name);
        if (!alias) return respond(std::unexpected(std::move(alias.error()))), true;
        return spawn_reply(context, test_model_command(ui, std::move(*alias)), std::move(respond)), true;
    }
    if (name == "save_diagnostics")
        return spawn_reply(context, save_diagnostics_command(ui, context.blocking), std::move(respond)), true;

    // Main-thread commands: answered before returning.
    if (name == "open_setup") return context.windows.open_setup_window(), respond(std::string(kNull)), true;
    // For the window and opening commands null means that the call was made; it carries no result
    // of it.
    if (name == "close_setup") return context.windows.close_setup_window(), respond(std::string(kNull)), true;
    // The bare words are valid JSON booleans, so the page receives a boolean and not a string.
    if (name == "setup_active")
        return respond(std::string(context.windows.setup_window_active() ? "true" : "false")), true;
    if (name == "open_preferences") return context.windows.open_preferences_window(), respond(std::string(kNull)), true;
    if (name == "open_logs") return open_logs_folder(ui.data_root), respond(std::string(kNull)), true;
    if (name == "open_control") return open_url(control_web_address()), respond(std::string(kNull)), true;
    if (name == "open_workspace") return open_url(kWorkspaceUrl), respond(std::string(kNull)), true;
    if (name == "open_verification") {
        auto url = take<std::string>(args, "url", name);
        if (!url) return respond(std::unexpected(std::move(url.error()))), true;
        // Only the argument's type is checked here; the address is passed on as the page gave it.
        open_verification_url(*url);
        return respond(std::string(kNull)), true;
    }
    if (name == "run_at_login") {
        // The answer has three forms: true, false, or an error when the setting can't be
        // determined, which is not reported as false.
        auto enabled = is_run_at_login();
        if (!enabled) return respond(std::unexpected(enabled.error().text())), true;
        return respond(std::string(*enabled ? "true" : "false")), true;
    }
    if (name == "set_run_at_login") {
        auto enabled = take<bool>(args, "enabled", name);
        if (!enabled) return respond(std::unexpected(std::move(enabled.error()))), true;
        return respond(null_or(set_login_start(*enabled))), true;
    }
    if (name == "uninstall_device") return respond(null_or(spawn_detached_uninstall(ui.data_root))), true;
    // The name has to be encoded as a JSON string, with its quotes, since a bare word would not be
    // valid JSON.
    if (name == "get_theme")
        return respond(json::to_compact_json(std::string(theme_name(read_theme_pref(ui.data_root))))), true;
    if (name == "set_theme") {
        auto theme = take<std::string>(args, "theme", name);
        if (!theme) return respond(std::unexpected(std::move(theme.error()))), true;
        // A wrong type has been answered above; an unknown theme name or a failed write comes back
        // here as the status text.
        return respond(null_or(apply_theme(*theme, ui.data_root, context.windows))), true;
    }
    // No name matched and the responder has not been called, so false is the caller's only sign
    // that the page still awaits an answer.
    return false;
}

}  // namespace quorvane::ui
