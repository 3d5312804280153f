#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Time limits of the gateway's connections. Each limit is a plain length of time, looked at by
// one timer of the event loop for all its connections: setting or lifting a limit costs
// neither a system call nor a completion, where a timer per read and per write costs both on
// every request, nor even a read of the clock. A limit set counts from the timer's next look,
// which is never before it was set: it never ends early. The timer looks every eighth of the
// shortest limit in use, so a limit is noticed at most two of those looks, a quarter of that
// shortest limit, late (never more than a second, and up to 10 ms for limits under 40 ms).
namespace qelt_core::serve {

class DeadlineSweep;

// The limit of one connection. The connections of one execution context, and so their
// limits, must run on a single thread (the gateway's event loops).
class ConnectionDeadline {
public:
    // `shortest` is the shortest limit this connection will be given.
    ConnectionDeadline(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds shortest);
    ~ConnectionDeadline();
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

    // From now on, the socket is closed once `limit` has passed; what is waiting on it then
    // ends with an error that timed_out() turns into beast's timeout. The time it is counted
    // from is the timer's next look (no sooner than now).
    void expires_after(std::chrono::milliseconds limit) {
        due_ = Clock::time_point::max();
        pending_ = limit;
        is_pending_ = true;
    }
    void expires_never() {
        due_ = Clock::time_point::max();
        is_pending_ = false;
    }

    bool expired() const { return expired_; }
    // `ec`, or beast's timeout when the limit has closed the socket.
    boost::system::error_code timed_out(const boost::system::error_code& ec) const;

private:
    friend class DeadlineSweep;
    using Clock = std::chrono::steady_clock;

    // Closes the socket when its time has come; true when it did.
    bool expire_if_due(Clock::time_point now);

    boost::asio::ip::tcp::socket& socket_;
    std::shared_ptr<DeadlineSweep> sweep_;
    Clock::time_point due_ = Clock::time_point::max();
    // A limit set since the timer's last look, which the next look counts from its own time.
    std::chrono::milliseconds pending_{};
    bool is_pending_ = false;
    bool expired_ = false;
    // Position in the sweep's list, for a removal in constant time.
    ConnectionDeadline* previous_ = nullptr;
    ConnectionDeadline* next_ = nullptr;
};

}  // namespace qelt_core::serve
