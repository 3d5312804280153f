#pragma once

// The bodies of the page commands that run as tasks: the status, the control plane's catalog
// and deploy request, the daemon's channel commands, the sign-in, the model test and the
// diagnostics file. Each answers the page's JSON text or the error text the page shows.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transport/http/client.hpp"
#include "ui/ui_state.hpp"

namespace quorvane::ui {

// JSON text for the page, or the text its promise is rejected with.
using CommandReply = std::expected<std::string, std::string>;

boost::asio::awaitable<CommandReply> status_command(const Ui& ui);
boost::asio::awaitable<CommandReply> catalog_command(const Ui& ui, qelt_core::transport::http::ClientOptions http = {});
boost::asio::awaitable<CommandReply> request_deploy_command(const Ui& ui, std::string model_id,
                                                            qelt_core::transport::http::ClientOptions http = {});
// set_serving, remove_model, apply_update, quit_app: null once queued.
boost::asio::awaitable<CommandReply> channel_command(const Ui& ui, LocalCommand command);
boost::asio::awaitable<CommandReply> setup_begin_command(Ui& ui);
boost::asio::awaitable<CommandReply> setup_wait_command(Ui& ui);

inline constexpr std::string_view kModelTestPrompt = "Reply with the word ready.";
boost::asio::awaitable<CommandReply> test_model_command(const Ui& ui, std::string alias);

// The user's Downloads folder as user-dirs.dirs names it, else the home folder.
std::optional<std::filesystem::path> diagnostics_folder();
// Writes "quorvane-diagnostics-<unix seconds>.txt" there (0600, durable): its path.
qelt_core::Result<std::filesystem::path> write_diagnostics_file(const std::filesystem::path& data_root,
                                                                const std::string& status_json);
boost::asio::awaitable<CommandReply> save_diagnostics_command(const Ui& ui, boost::asio::any_io_executor blocking);

}  // namespace quorvane::ui
