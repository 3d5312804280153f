#include "serve/hangup_watch.hpp"

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

#include "serve/draining_read.hpp"

namespace qelt_core::serve {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// While unread bytes are waiting (a body being uploaded, a pipelined request) a readable
// socket says nothing about a hang-up, so the watch looks again after this pause.
constexpr std::chrono::milliseconds kPendingBytesRecheck{20};

}  // namespace

// The watch is a receive that peeks at one byte. A readiness wait re-arms the descriptor in
// the kernel each time it starts; a receive waits for the next readiness event without a
// call, once it has tried its read (which a read that told the reactor it emptied the socket
// spares it), and a disarm takes it back before the next request arrives. Each outstanding
// look holds the watch's owner, since it may complete after the watch was disarmed.
HangupWatch::HangupWatch(tcp::socket& socket, std::function<void()> on_hangup)
    : socket_(&socket), on_hangup_(std::move(on_hangup)) {}

HangupWatch::~HangupWatch() { disarm(); }

void HangupWatch::watch(std::shared_ptr<void> owner, bool wait_first) {
    busy_ = true;
    socket_->async_receive(DrainingRead{asio::buffer(&peeked_, 1), wait_first}, tcp::socket::message_peek,
                           asio::bind_cancellation_slot(stop_.slot(), [this, owner = std::move(owner)](
                                                                          boost::system::error_code ec, std::size_t n) mutable {
                               busy_ = false;
                               if (ec == asio::error::operation_aborted) {
                                   // Our own disarm, unless the socket closed; armed again meanwhile: go on.
                                   if (armed_ && socket_->is_open()) watch(std::move(owner));
                                   return;
                               }
                               if (!armed_) return;
                               if (ec || n == 0) return hung_up();
                               recheck_later(std::move(owner));
                           }));
}

void HangupWatch::recheck_later(std::shared_ptr<void> owner) {
    busy_ = true;
    if (!pause_) pause_.emplace(socket_->get_executor());
    pause_->expires_after(kPendingBytesRecheck);
    pause_->async_wait([this, owner = std::move(owner)](boost::system::error_code) mutable {
        busy_ = false;
        if (armed_) watch(std::move(owner));
    });
}

void HangupWatch::hung_up() {
    armed_ = false;
    on_hangup_();
}

void HangupWatch::arm(std::shared_ptr<void> owner, bool socket_emptied) {
    armed_ = true;
    if (!busy_) watch(std::move(owner), socket_emptied);
}

void HangupWatch::disarm() {
    if (!armed_) return;
    armed_ = false;
    // Taken back now, so that the next request's bytes are not peeked at on their way to the
    // parser. A pause left running ends by itself.
    if (busy_) stop_.emit(asio::cancellation_type::terminal);
}

}  // namespace qelt_core::serve
