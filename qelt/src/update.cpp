/*
 * Sends the agent one request, to check or to apply, and turns its reply into the command's output
 * and status.
 */
#include "update.hpp"

#include <fmt/format.h>

#include "agent_client.hpp"
#include "foundation/settings.hpp"

namespace quorvane {

std::string update_check_message(const std::string& hint) { return fmt::format("update check triggered; see {}", hint); }

std::string update_apply_message() { return "update apply triggered; the daemon restarts itself if one is available"; }

boost::asio::awaitable<qelt_core::Status> run_update(std::filesystem::path root, bool check, std::ostream& out) {
    namespace request = qelt_core::ipc::request;
    // The text is chosen before the agent is asked, so it can only say what was triggered, not
    // what the update found.
    const std::string message =
        check ? update_check_message(qelt_core::format_command_hint("status")) : update_apply_message();
    qelt_core::ipc::Request ask = check ? qelt_core::ipc::Request(request::UpdateNow{})
                                           : qelt_core::ipc::Request(request::UpdateApply{});
    auto exchange = agent_request(std::move(root), std::move(ask));
    auto reply = co_await std::move(exchange);
    // The status returned by the printer is the command's own result.
    co_return print_agent_reply(std::move(reply), message, out);
}

}  // namespace quorvane
