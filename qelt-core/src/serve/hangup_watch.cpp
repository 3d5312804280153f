#include "serve/hangup_watch.hpp"

#include <chrono>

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
// spares it). Once the request is answered the look is not taken back, which would cost a
// completion through the loop's queue: it stays queued, receiving nothing from then on, and
// is the wait for the next request. Each outstanding look holds the watch's owner.
HangupWatch::HangupWatch(tcp::socket& socket, RequestWaiting request_waiting)
    : socket_(&socket), request_waiting_(request_waiting) {}

void HangupWatch::look(std::shared_ptr<void> owner) {
    looking_ = true;
    socket_->async_receive(
        DrainingRead{asio::buffer(&peeked_, 1), &peeking_}, tcp::socket::message_peek,
        [this, owner = std::move(owner)](boost::system::error_code ec, std::size_t n) mutable {
            looking_ = false;
            switch (mode_) {
                case Mode::WaitingForRequest:
                    mode_ = Mode::Resting;
                    peeking_ = true;
                    return request_waiting_(std::move(owner), ec);
                case Mode::Resting:
                    return;
                case Mode::Watching:
                    if (ec == asio::error::operation_aborted) return;
                    if (ec || n == 0) {
                        mode_ = Mode::Resting;
                        HangupListener* listener = listener_;
                        listener_ = nullptr;
                        return listener->hung_up();
                    }
                    return recheck_later(std::move(owner));
            }
        });
}

void HangupWatch::recheck_later(std::shared_ptr<void> owner) {
    pausing_ = true;
    if (!pause_) pause_ = std::make_unique<asio::steady_timer>(socket_->get_executor());
    pause_->expires_after(kPendingBytesRecheck);
    pause_->async_wait([this, owner = std::move(owner)](boost::system::error_code) mutable {
        pausing_ = false;
        if (mode_ == Mode::Watching && !looking_) return look(std::move(owner));
        // The timer is kept only while the watch may pause again.
        if (mode_ != Mode::Watching) pause_.reset();
    });
}

void HangupWatch::arm(HangupListener& listener, std::shared_ptr<void> owner) {
    listener_ = &listener;
    mode_ = Mode::Watching;
    peeking_ = true;
    if (!looking_ && !pausing_) look(std::move(owner));
}

void HangupWatch::disarm() {
    listener_ = nullptr;
    if (mode_ == Mode::Watching) mode_ = Mode::Resting;
}

bool HangupWatch::wait_for_request() {
    disarm();
    if (!looking_) return false;
    mode_ = Mode::WaitingForRequest;
    peeking_ = false;
    return true;
}

void HangupWatch::stop() {
    disarm();
    if (!looking_ && !pausing_) return;
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    if (pause_) pause_->cancel();
}

}  // namespace qelt_core::serve
