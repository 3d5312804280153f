/*
 * Implements a clock whose time is changed by calls, not by the passing of real time. In automatic
 * mode sleep_for() advances the time itself; in manual mode it parks a Sleeper that advance()
 * later wakes through a channel. One mutex guards both times and the sleep records, and it is
 * released before each co_await.
 */
#include "support/fake_clock.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelt_test {

using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct FakeClock::Sleeper {
    Instant deadline;
    std::unique_ptr<Wakeup> wakeup;
};

FakeClock::FakeClock(Mode mode)
    : mode_(mode),
      now_(Instant{} + std::chrono::hours(1000)),
      wall_(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}) {}

FakeClock::Instant FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

FakeClock::WallTime FakeClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

boost::asio::awaitable<bool> FakeClock::sleep_for(Duration duration) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (mode_ == Mode::Automatic) {
        {
            std::lock_guard lock(mutex_);
            requested_.push_back(duration);
            now_ += duration;
            wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        }
        // Still yield, so that other work on the executor gets its turn as with a real timer.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        co_return true;
    }
    auto sleeper = std::make_shared<Sleeper>();
    // Room for one message lets a wake-up sent before the receive below has started wait in the
    // channel instead of being lost.
    sleeper->wakeup = std::make_unique<Wakeup>(executor, 1);
    {
        std::lock_guard lock(mutex_);
        requested_.push_back(duration);
        sleeper->deadline = now_ + duration;
        // A zero or negative sleep is already due, so it is woken here and never counts in
        // pending_sleeps().
        if (duration <= Duration::zero()) sleeper->wakeup->try_send(boost::system::error_code{});
        else sleepers_.push_back(sleeper);
    }
    auto [ec] = co_await sleeper->wakeup->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    {
        std::lock_guard lock(mutex_);
        // After advance() the entry is already gone and this does nothing; after a cancelled wait
        // it removes the entry left behind.
        std::erase(sleepers_, sleeper);
    }
    co_return !ec;
}

void FakeClock::advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    std::erase_if(sleepers_, [&](const std::shared_ptr<Sleeper>& sleeper) {
        // The deadline itself counts as due: a 10 s sleep stays parked after advance(4 s) and
        // wakes after a further advance(6 s).
        if (sleeper->deadline > now_) return false;
        sleeper->wakeup->try_send(boost::system::error_code{});
        return true;
    });
}

void FakeClock::set_wall(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

void FakeClock::rewind(Duration duration) {
    std::lock_guard lock(mutex_);
    // Wall time and parked deadlines stay put, so after rewind(3 s) a fresh 10 s sleeper needs 13
    // s of advance.
    now_ -= duration;
}

std::size_t FakeClock::pending_sleeps() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

std::vector<FakeClock::Duration> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

}  // namespace qelt_test
