#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "transport/zenoh/clock.hpp"

namespace qelt_test {

// A clock for the Zenoh session that only moves when a test advances it. Sleeps end when
// advance() passes their deadline; they still honour cancellation. Thread-safe.
class ManualClock final : public qelt_core::transport::zenoh::Clock {
public:
    time_point now() const override;
    boost::asio::awaitable<void> sleep_for(duration d) override;

    // Moves time forward and wakes every sleep whose deadline has passed.
    void advance(duration d);
    // Sleeps currently waiting (to let a test wait until the session is idle on the clock).
    std::size_t sleepers() const;
    // Deadlines of the sleeps currently waiting, relative to now.
    std::vector<duration> pending() const;

private:
    struct Sleeper {
        time_point deadline;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };
    mutable std::mutex mutex_;
    time_point now_{std::chrono::hours(1000)};
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace qelt_test
