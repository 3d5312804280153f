#include "serve/hangup_watch.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "system/socket.hpp"

namespace qelt_core::serve {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// While unread bytes are waiting (a body being uploaded, a pipelined request) readiness
// says nothing about a hang-up, so the watch looks again after this pause.
constexpr std::chrono::milliseconds kPendingBytesRecheck{20};

}  // namespace

// Shared with the pending wait, which may complete after the watch is gone.
struct HangupWatch::State : std::enable_shared_from_this<State> {
    State(tcp::socket& socket_, std::function<void()> on_hangup_)
        : socket(&socket_), on_hangup(std::move(on_hangup_)), pause(socket_.get_executor()) {}

    void watch() {
        busy = true;
        socket->async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            self->busy = false;
            if (!self->armed) return;
            if (ec) return self->hung_up();
            switch (system::peek_socket(self->socket->native_handle())) {
                case system::PeekResult::Closed:
                case system::PeekResult::Failed:
                    return self->hung_up();
                case system::PeekResult::Pending:
                    return self->recheck_later();
                case system::PeekResult::Empty:
                    return self->watch();
            }
        });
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
    bool armed = false;
    bool busy = false;  // a wait or a pause is outstanding
};

HangupWatch::HangupWatch(tcp::socket& socket, std::function<void()> on_hangup)
    : state_(std::make_shared<State>(socket, std::move(on_hangup))) {}

HangupWatch::~HangupWatch() { disarm(); }

void HangupWatch::arm() {
    state_->armed = true;
    if (!state_->busy) state_->watch();
}

void HangupWatch::disarm() { state_->armed = false; }

}  // namespace qelt_core::serve
