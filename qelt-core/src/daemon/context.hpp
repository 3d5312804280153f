#pragma once

// What the main loop's handlers work on: the loop's own state and the parts of the start-up's
// hand-over they change. Only the loop task holds one; the references live as long as the loop.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/connection.hpp"
#include "daemon/handle.hpp"
#include "reconciler/jobs.hpp"

namespace qelt_core::daemon {

struct DaemonContext {
    DaemonHandle& handle;
    DaemonState& state;
    BusConnection& connection;
    const reconciler::JobSender& jobs;
    DaemonCells& cells;
    routing::Router& router;

    const std::optional<transport::Transport>& publisher() const { return connection.transport; }
    bool connected() const { return connection.connected(); }
};

// The loop serves one source at a time, so every network call it awaits itself is bounded:
// a hung control plane must not keep a stop signal waiting.
inline constexpr std::chrono::seconds kLoopControlCallLimit{5};
inline constexpr std::chrono::seconds kLoopLoopbackCallLimit{2};

namespace detail {

template <typename T>
using OutcomeChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

template <typename T>
struct DeliverOutcome {
    std::shared_ptr<OutcomeChannel<T>> channel;
    std::shared_ptr<boost::asio::cancellation_signal> keep;
    void operator()(std::exception_ptr failure, T value) const {
        if (failure) channel->try_send(boost::system::error_code{}, std::nullopt);
        else channel->try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
    }
};

template <typename T>
struct DeliverTimeout {
    std::shared_ptr<OutcomeChannel<T>> channel;
    std::shared_ptr<boost::asio::cancellation_signal> keep;
    void operator()(std::exception_ptr, bool slept) const {
        if (slept) channel->try_send(boost::system::error_code{}, std::nullopt);
    }
};

}  // namespace detail

// The operation's result, or none when `limit` passed first (or it threw). The loser is told
// to stop through its cancellation slot; an operation that does not listen runs on unobserved.
template <typename T>
boost::asio::awaitable<std::optional<T>> within(Clock& clock, std::chrono::nanoseconds limit,
                                                boost::asio::awaitable<T> operation) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<detail::OutcomeChannel<T>>(executor, 2);
    auto op_signal = std::make_shared<boost::asio::cancellation_signal>();
    auto timer_signal = std::make_shared<boost::asio::cancellation_signal>();
    auto op_slot = op_signal->slot();
    boost::asio::co_spawn(executor, std::move(operation),
                          boost::asio::bind_cancellation_slot(op_slot, detail::DeliverOutcome<T>{channel, op_signal}));
    auto sleeping = clock.sleep_for(std::chrono::duration_cast<Clock::Duration>(limit));
    auto timer_slot = timer_signal->slot();
    boost::asio::co_spawn(executor, std::move(sleeping),
                          boost::asio::bind_cancellation_slot(timer_slot, detail::DeliverTimeout<T>{channel, timer_signal}));
    auto receiving = channel->async_receive(boost::asio::use_awaitable);
    std::optional<T> first = co_await std::move(receiving);
    op_signal->emit(boost::asio::cancellation_type::terminal);
    timer_signal->emit(boost::asio::cancellation_type::terminal);
    co_return first;
}

}  // namespace qelt_core::daemon
