#include "serve/hangup_watch.hpp"

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qelt_core::serve {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// While unread bytes are waiting (a body being uploaded, a pipelined request) a readable
// socket says nothing about a hang-up, so the watch looks again after this pause.
constexpr std::chrono::milliseconds kPendingBytesRecheck{20};

}  // namespace

// Shared with the pending receive, which may complete after the watch is gone.
//
// The watch is a receive that peeks at one byte. A readiness wait re-arms the descriptor in
// the kernel each time it starts; a receive started on a socket that the last read emptied
// just waits for the next readiness event, and a disarm takes it back before the next
// request arrives. What a served request may still pay is one failed peek, when the event of
// bytes the parser has already read comes in while the watch is armed.
struct HangupWatch::State : std::enable_shared_from_this<State> {
    State(tcp::socket& socket_, std::function<void()> on_hangup_)
        : socket(&socket_), on_hangup(std::move(on_hangup_)), pause(socket_.get_executor()) {}

    void watch() {
        busy = true;
        socket->async_receive(asio::buffer(&peeked, 1), tcp::socket::message_peek,
                              asio::bind_cancellation_slot(stop.slot(), [self = shared_from_this()](
                                                                            boost::system::error_code ec, std::size_t n) {
                                  self->busy = false;
                                  if (ec == asio::error::operation_aborted) {
                                      // Our own disarm, unless the socket closed; armed again meanwhile: go on.
                                      if (self->armed && self->socket->is_open()) self->watch();
                                      return;
                                  }
                                  if (!self->armed) return;
                                  if (ec || n == 0) return self->hung_up();
                                  self->recheck_later();
                              }));
    }

    void recheck_later() {
        busy = true;
        pause.expires_after(kPendingBytesRecheck);
        pause.async_wait([self = shared_from_this()](boost::system::error_code) {
            self->busy = false;
            if (self->armed) self->watch();
        });
    }

    void hung_up() {
        armed = false;
        on_hangup();
    }

    tcp::socket* socket;
    std::function<void()> on_hangup;
    asio::steady_timer pause;
    asio::cancellation_signal stop;
    char peeked = 0;
    bool armed = false;
    bool busy = false;  // a receive or a pause is outstanding
};

HangupWatch::HangupWatch(tcp::socket& socket, std::function<void()> on_hangup)
    : state_(std::make_shared<State>(socket, std::move(on_hangup))) {}

HangupWatch::~HangupWatch() { disarm(); }

void HangupWatch::arm() {
    state_->armed = true;
    if (!state_->busy) state_->watch();
}

void HangupWatch::disarm() {
    if (!state_->armed) return;
    state_->armed = false;
    // Taken back now, so that the next request's bytes are not peeked at on their way to the
    // parser. A pause left running ends by itself.
    if (state_->busy) state_->stop.emit(asio::cancellation_type::terminal);
}

}  // namespace qelt_core::serve
