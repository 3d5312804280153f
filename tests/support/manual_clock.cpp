/*
 * Simulates time for coroutines: a sleep registers a deadline and waits on a timer that advance()
 * cancels once now_ reaches it. The mutex guards now_ and the sleeper list, and is not held across
 * the wait.
 */
#include "support/manual_clock.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qelt_test {

ManualClock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

boost::asio::awaitable<void> ManualClock::sleep_for(duration d) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto sleeper = std::make_shared<Sleeper>();
    // The timer has no real expiry, so only a cancel ends the wait.
    sleeper->timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(mutex_);
        sleeper->deadline = now_ + d;
        if (d <= duration::zero()) co_return;
        sleepers_.push_back(sleeper);
    }
    // as_tuple returns the error instead of throwing it, so the sleeper is still removed from the
    // list below.
    co_await sleeper->timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    bool reached;
    {
        std::lock_guard lock(mutex_);
        std::erase(sleepers_, sleeper);
        // Both wake-ups look like a cancel; the deadline tells them apart. A 10 s sleep woken
        // after advancing 4 s was cancelled from outside and throws.
        reached = now_ >= sleeper->deadline;
    }
    if (!reached) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void ManualClock::advance(duration d) {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += d;
        for (auto& s : sleepers_) {
            if (s->deadline <= now_) due.push_back(s);
        }
    }
    for (auto& s : due) {
        // Timers are not thread-safe, so the cancel runs on the timer's own executor; the captured
        // pointer keeps the timer alive until then.
        boost::asio::post(s->timer->get_executor(), [timer = s->timer] { timer->cancel(); });
    }
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

std::vector<ManualClock::duration> ManualClock::pending() const {
    std::lock_guard lock(mutex_);
    std::vector<duration> out;
    for (auto& s : sleepers_) out.push_back(s->deadline - now_);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qelt_test
