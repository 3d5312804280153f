#pragma once

#include <cerrno>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/version.hpp>

#include "system/stream_receive.hpp"

// A read of a TCP socket through asio's reactor that, like nginx, tries the socket at once
// only when something may have come since the last read. asio tries every read before it
// waits: for a stream of small events that is one failed receive per event, as the read
// before had emptied the socket. This read asks the kernel whether it left anything (the
// socket must have been set up with system::report_what_receives_leave) and tells the
// reactor when it did not, which then waits for the next readiness before it tries again. A
// close of the peer's that came with the last bytes counts as something left, so it is read
// at once rather than waited for; and the reactor's own mark, set by every readiness it sees,
// is what the next read goes by, so a byte that comes between the two is never missed,
// whichever thread waits.
namespace qelt_core::serve {

// One buffer to read into, as a read that tells the reactor when it left the socket empty.
struct DrainingRead {
    using value_type = boost::asio::mutable_buffer;
    using const_iterator = const boost::asio::mutable_buffer*;

    boost::asio::mutable_buffer buffer;
    // Looked at when the socket is tried: false there, the read receives nothing and ends
    // with success, as a wait for readiness does (one kind of look can then be both).
    const bool* receiving = nullptr;

    const_iterator begin() const { return &buffer; }
    const_iterator end() const { return &buffer + 1; }
};

}  // namespace qelt_core::serve

namespace boost::asio::detail {

// This step stands in for one of asio's own, whose shape and contract with the reactor are
// asio's to change: look it over again before building against another Boost.
static_assert(BOOST_VERSION == 108100, "the draining read replaces a step of Boost 1.81's asio reactor");

// The reactor's receive step for a DrainingRead: asio's own (a peek included), but a read
// that left the socket empty is reported as having exhausted it (asio says so only of a read
// of nothing), and one told not to receive completes as a readiness wait.
template <>
class reactive_socket_recv_op_base<qelt_core::serve::DrainingRead> : public reactor_op {
public:
    reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type /*state*/, const qelt_core::serve::DrainingRead& buffers,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          buffers_(buffers),
          peek_((flags & socket_base::message_peek) != 0) {}

    static status do_perform(reactor_op* base) {
        auto* op = static_cast<reactive_socket_recv_op_base*>(base);
        op->bytes_transferred_ = 0;
        if (op->buffers_.receiving != nullptr && !*op->buffers_.receiving) {
            op->ec_ = boost::system::error_code();
            return done;
        }
        const mutable_buffer& buffer = op->buffers_.buffer;
        const auto got = qelt_core::system::receive_noting_rest(op->socket_, buffer.data(), buffer.size(), op->peek_);
        if (got.received < 0) {
            if (got.error == EAGAIN || got.error == EWOULDBLOCK) return not_done;
            op->ec_ = boost::system::error_code(got.error, boost::asio::error::get_system_category());
            return done;
        }
        if (got.received == 0) {
            op->ec_ = boost::asio::error::eof;
            return done_and_exhausted;
        }
        op->ec_ = boost::system::error_code();
        op->bytes_transferred_ = static_cast<std::size_t>(got.received);
        return got.emptied ? done_and_exhausted : done;
    }

private:
    socket_type socket_;
    qelt_core::serve::DrainingRead buffers_;
    bool peek_;
};

}  // namespace boost::asio::detail
