/*
 * Carries local requests to the main loop through one bounded channel. A socket request is first
 * mapped to its command, then queued; an empty mapping means there is nothing to queue and the
 * caller must answer the request itself.
 */
#include "daemon/local_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelt_core::daemon {

std::shared_ptr<LocalCommandChannel> make_local_command_channel(const boost::asio::any_io_executor& executor) {
    return std::make_shared<LocalCommandChannel>(executor, kLocalCommandCapacity);
}

boost::asio::awaitable<bool> queue_local_command(LocalCommandChannel& channel, LocalCommand command) {
    const boost::system::error_code none;
    // With as_tuple a closed channel comes back as an error code, which turns into false, instead
    // of an exception thrown through the sender.
    auto sending = channel.async_send(none, std::move(command), boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(sending);
    co_return !ec;
}

std::optional<LocalCommand> local_command_for(const ipc::Request& request) {
    // There is no catch-all overload, so a request kind added to ipc::Request has to be given its
    // command, or none, here before this compiles.
    struct Visitor {
        std::optional<LocalCommand> operator()(const ipc::request::Status&) const { return std::nullopt; }
        std::optional<LocalCommand> operator()(const ipc::request::UpdateNow&) const { return local::UpdateNow{}; }
        std::optional<LocalCommand> operator()(const ipc::request::UpdateApply&) const { return local::UpdateApply{}; }
        std::optional<LocalCommand> operator()(const ipc::request::Reload&) const { return local::Reload{}; }
        std::optional<LocalCommand> operator()(const ipc::request::Shutdown&) const { return local::Shutdown{}; }
        std::optional<LocalCommand> operator()(const ipc::request::SetServing& r) const {
            return local::SetServing{r.pipeline_id, r.serve};
        }
        std::optional<LocalCommand> operator()(const ipc::request::RemoveModel& r) const {
            return local::RemoveModel{r.pipeline_id};
        }
    };
    return std::visit(Visitor{}, static_cast<const ipc::Request::variant&>(request));
}

}  // namespace qelt_core::daemon
