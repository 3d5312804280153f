#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ipc/messages.hpp"

// The in-process command for the daemon's main loop, sent by the desktop UI and the control
// socket. It carries no reply slot: the sender only learns whether it was queued.
namespace qelt_core::daemon {

namespace local {
// The same commands the control socket carries, queued without their reply.
using ipc::request::UpdateNow;
using ipc::request::UpdateApply;
using ipc::request::Reload;
using ipc::request::Shutdown;
using ipc::request::SetServing;
using ipc::request::RemoveModel;
}  // namespace local

struct LocalCommand : std::variant<local::UpdateNow, local::UpdateApply, local::Reload, local::Shutdown,
                                   local::SetServing, local::RemoveModel> {
    using variant::variant;
};

inline constexpr std::size_t kLocalCommandCapacity = 8;

// The bounded local command channel (capacity 8) shared by every sender; thread-safe. The main
// loop receives with async_receive and closes it when it ends, so that every later or waiting
// sender learns "channel closed".
using LocalCommandChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LocalCommand)>;

std::shared_ptr<LocalCommandChannel> make_local_command_channel(const boost::asio::any_io_executor& executor);

// Queues one command, waiting while the channel is full: true once queued, false when the
// channel is closed (the main loop is gone).
boost::asio::awaitable<bool> queue_local_command(LocalCommandChannel& channel, LocalCommand command);

// The command a socket request stands for; none for Status, which the socket answers itself.
std::optional<LocalCommand> local_command_for(const ipc::Request& request);

}  // namespace qelt_core::daemon
