#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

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
    void arm();
    // A hang-up is no longer reported, and the watch no longer looks at the socket.
    void disarm();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qelt_core::serve
