#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

// Notices a client that goes away while its request is being answered, so that the work
// done for it (an upstream request above all) can be dropped. It reads nothing: a request
// body or a pipelined request stays for the parser. Between requests, the look it has
// queued on the socket is what waits for the next one.
namespace qelt_core::serve {

// What a hang-up is reported to while the watch is armed.
class HangupListener {
public:
    virtual void hung_up() = 0;

protected:
    ~HangupListener() = default;
};

class HangupWatch {
public:
    // Called with the owner of the look (see arm) when the socket turns readable, or fails
    // (`ec`), while the watch waits for the next request.
    using RequestWaiting = void (*)(std::shared_ptr<void> owner, boost::system::error_code ec);

    // The socket must outlive the watch; everything runs on the socket's executor.
    HangupWatch(boost::asio::ip::tcp::socket& socket, RequestWaiting request_waiting);
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

    // From now on a hang-up (the peer closed its side, or the socket failed) is told to
    // `listener`, at most once per arming. `owner` holds the watch: it is kept for as long as
    // a look at the socket is outstanding, which may be past disarm().
    void arm(HangupListener& listener, std::shared_ptr<void> owner);
    // A hang-up is no longer reported. A look still queued stays, taking no bytes.
    void disarm();
    // Disarms and lets the look still queued, if any, wait for the next request: true when
    // there is one, which tells request_waiting; false leaves the wait to the caller.
    bool wait_for_request();
    // The look queued, if any, ends with the socket's other waits (the connection ends).
    void stop();

private:
    enum class Mode : unsigned char { Resting, Watching, WaitingForRequest };

    void look(std::shared_ptr<void> owner);
    void recheck_later(std::shared_ptr<void> owner);

    boost::asio::ip::tcp::socket* socket_;
    RequestWaiting request_waiting_;
    HangupListener* listener_ = nullptr;
    // Made when first needed and let go after: most requests are answered without a pause,
    // and a connection that waits keeps no timer.
    std::unique_ptr<boost::asio::steady_timer> pause_;
    Mode mode_ = Mode::Resting;
    // Read by the queued look when the socket turns readable: a look that only waits takes
    // no byte, as a readiness wait.
    bool peeking_ = true;
    bool looking_ = false;  // a look at the socket is outstanding
    bool pausing_ = false;  // a pause before the next look is outstanding
    char peeked_ = 0;
};

}  // namespace qelt_core::serve
