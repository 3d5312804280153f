#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qelt_core {

// The time source of the long-running tasks. Tasks that sleep or compare instants take one,
// so that tests can drive hours of refresh schedule in microseconds.
class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    virtual Instant now() const = 0;          // monotonic
    virtual WallTime wall_now() const = 0;    // calendar time, UTC

    // Completes after the duration on the calling coroutine's executor. Answers false when the
    // wait was cancelled (a lost race, a closed executor) instead of throwing.
    virtual boost::asio::awaitable<bool> sleep_for(Duration duration) = 0;
};

// The process's real clocks; shared by everyone, holds no state.
std::shared_ptr<Clock> system_clock();

}  // namespace qelt_core
