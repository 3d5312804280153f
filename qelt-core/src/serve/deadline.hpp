#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Time limits of the gateway's connections. Each limit is a plain time, looked at by one
// timer of the event loop for all its connections: setting or lifting a limit costs neither a
// system call nor a completion, where a timer per read and per write costs both on every
// request. A limit is noticed at most a quarter of the shortest limit in use late (no later
// than a second).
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
    // ends with an error that timed_out() turns into beast's timeout.
    void expires_after(std::chrono::milliseconds limit);
    void expires_never();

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
    bool expired_ = false;
    // Position in the sweep's list, for a removal in constant time.
    ConnectionDeadline* previous_ = nullptr;
    ConnectionDeadline* next_ = nullptr;
};

}  // namespace qelt_core::serve
