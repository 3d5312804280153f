/*
 * Provides one process-wide monotonic clock whose sleeps suspend the coroutine on an Asio timer,
 * leaving the thread free for other work.
 */
#include "transport/zenoh/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelt_core::transport::zenoh {
namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }

    boost::asio::awaitable<void> sleep_for(duration d) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
        // With use_awaitable an error is thrown, so a cancelled sleep leaves here as an exception.
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace qelt_core::transport::zenoh
