#pragma once

// The desktop's managed state, one per process, shared by the page commands, the start hook,
// the tray and the status event task; and the two ways of handing the daemon a command.

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/local_command.hpp"
#include "foundation/error.hpp"
#include "foundation/watch.hpp"
#include "onboard/sign_in.hpp"
#include "status/status_record.hpp"

namespace quorvane::ui {

using qelt_core::daemon::LocalCommand;
using qelt_core::daemon::LocalCommandChannel;
using qelt_core::status::StatusSnapshot;

inline constexpr std::string_view kUiTarget = "quorvane::ui";
inline constexpr std::string_view kCommandsTarget = "quorvane::ui::commands";
inline constexpr std::string_view kWindowsTarget = "quorvane::ui::windows";
inline constexpr std::string_view kChannelClosed = "channel closed";

struct Ui {
    std::filesystem::path data_root;
    // Read only through copies (borrow); the status event task waits on a receiver of its own.
    qelt_core::WatchReceiver<StatusSnapshot> status_watch;
    std::shared_ptr<LocalCommandChannel> command_sender;
    qelt_core::onboard::SignInSlot pending_setup;
};

// A copy of the latest snapshot, holding the watch's lock only while copying.
StatusSnapshot current_status(const Ui& ui);

// Queues the command, waiting while the channel is full; "channel closed" once the daemon's
// loop has gone. Success means queued, not carried out.
boost::asio::awaitable<qelt_core::Status> send_daemon_command(const Ui& ui, LocalCommand command);

// Queues the command only when there is room at once; the tray never waits and never says
// what became of a click. Answers whether it was queued.
bool offer_ui_command(const Ui& ui, LocalCommand command);

}  // namespace quorvane::ui
