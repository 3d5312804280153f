/*
 * Supplies the process-wide clock: steady time for measuring, system time for dates, and a
 * coroutine sleep that runs on the awaiting coroutine's own executor.
 */
#include "foundation/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelt_core {
namespace {

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }

    boost::asio::awaitable<bool> sleep_for(Duration duration) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
        // as_tuple returns the error as a value, so a cancelled wait yields false instead of
        // throwing.
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
    // Built on first call, thread-safely; all callers share it.
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace qelt_core
