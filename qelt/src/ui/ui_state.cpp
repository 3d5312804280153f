/*
 * Serves copies of the status and hands commands to the daemon's channel, either waiting for room
 * or giving up at once.
 */
#include "ui/ui_state.hpp"

#include <utility>

namespace quorvane::ui {

StatusSnapshot current_status(const Ui& ui) { return ui.status_watch.borrow(); }

boost::asio::awaitable<qelt_core::Status> send_daemon_command(const Ui& ui, LocalCommand command) {
    const bool queued = co_await qelt_core::daemon::queue_local_command(*ui.command_sender, std::move(command));
    if (!queued) co_return qelt_core::fail(qelt_core::CoreError::message(std::string(kChannelClosed)));
    co_return qelt_core::Status{};
}

bool offer_ui_command(const Ui& ui, LocalCommand command) {
    // The empty error code makes the receiver's wait complete without an error.
    return ui.command_sender->try_send(boost::system::error_code{}, std::move(command));
}

}  // namespace quorvane::ui
