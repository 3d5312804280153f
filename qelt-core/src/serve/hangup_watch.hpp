#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

// Notices a client that goes away while its request is being answered, so that the work
// done for it (an upstream request above all) can be dropped. It reads nothing: a request
// body or a pipelined request stays for the parser.
namespace qelt_core::serve {

class HangupWatch {
public:
    // `on_hangup` runs on the socket's executor, at most once per arming. The socket must
    // outlive the watch.
    HangupWatch(boost::asio::ip::tcp::socket& socket, std::function<void()> on_hangup);
    ~HangupWatch();
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

    // From now on a hang-up (the peer closed its side, or the socket failed) calls on_hangup.
    // `owner` holds the watch; it is kept for as long as a look of the watch at the socket is
    // outstanding, which may be past disarm(). The watch is held by what it serves rather
    // than by a record of its own, so that arming costs no allocation.
    // `socket_emptied`: the caller has just emptied the socket with a read of its own made
    // in this turn of the loop, after a readiness the reactor saw (see DrainingRead's
    // wait_first); the watch's first look then waits for the next readiness, as a look
    // right after a read through the reactor that emptied it does.
    void arm(std::shared_ptr<void> owner, bool socket_emptied = false);
    // A hang-up is no longer reported, and the watch no longer looks at the socket.
    void disarm();

private:
    void watch(std::shared_ptr<void> owner, bool wait_first = false);
    void recheck_later(std::shared_ptr<void> owner);
    void hung_up();

    boost::asio::ip::tcp::socket* socket_;
    std::function<void()> on_hangup_;
    // Made when first needed: a timer's making looks its service up under a lock, and most
    // requests are answered without a pause.
    std::optional<boost::asio::steady_timer> pause_;
    boost::asio::cancellation_signal stop_;
    char peeked_ = 0;
    bool armed_ = false;
    bool busy_ = false;  // a receive or a pause is outstanding
};

}  // namespace qelt_core::serve
