#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qelt_core::transport::zenoh {

// The time source of a session: keep-alives, lease expiry, the reconnect back-off and the
// open and close bounds all read it, so that tests can drive them with a manual clock.
class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Completes once `d` has passed on this clock. Must honour per-operation cancellation
    // (a cancelled sleep completes early by throwing operation_aborted), because the session
    // races sleeps against other work.
    virtual boost::asio::awaitable<void> sleep_for(duration d) = 0;
};

// The monotonic clock with Asio steady timers on the awaiting coroutine's executor.
std::shared_ptr<Clock> steady_clock();

}  // namespace qelt_core::transport::zenoh
