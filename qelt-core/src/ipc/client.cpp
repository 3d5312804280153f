/*
 * Sends one request over a fresh Unix-domain connection and reads one reply line. The path is
 * checked and the socket connected first; then the peer's user id is compared before any byte of
 * the request is written; last, the reply is read, checked as UTF-8 and parsed. A step that fails
 * ends the coroutine with an error, and the socket, being a local, closes with it.
 */
#include "ipc/client.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "foundation/utf8.hpp"
#include "ipc/line_socket.hpp"
#include "system/host.hpp"

namespace qelt_core::ipc {
namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
namespace fs = std::filesystem;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A reply carries the whole status snapshot; anything near this is not a reply of ours.
constexpr std::size_t kIpcMaxReplyLine = 64 * 1024 * 1024;

}  // namespace

asio::awaitable<Result<Response>> ipc_client_request(Root root, Request request) {
    const fs::path path = ipc_socket_path(root);
    if (auto fits = check_socket_path(path.native()); !fits) co_return fail(fits.error());

    stream_protocol::socket socket(co_await asio::this_coro::executor);
    stream_protocol::endpoint endpoint;
    // The endpoint constructor reports a path it cannot hold by throwing; the catch turns that
    // into a Result like the other failures.
    try {
        endpoint = stream_protocol::endpoint(path.native());
    } catch (const boost::system::system_error& e) {
        co_return fail(io_error_of(e.code()));
    }
    auto [connect_ec] = co_await socket.async_connect(endpoint, kAwait);
    if (connect_ec) co_return fail(io_error_of(connect_ec));
    // Whoever listens there must be this user's agent: a socket put in place by someone else
    // would hear our commands and answer with whatever it likes.
    const auto peer = socket_peer_credentials(socket.native_handle());
    if (!peer) co_return fail(peer.error());
    if (!peer_allowed(peer->uid, system::effective_user_id())) {
        co_return fail(CoreError::message(fmt::format(
            "the control socket {} is answered by another user (uid {}), not by this user's agent; refusing it",
            path.string(), peer->uid)));
    }

    std::string out;
    out.reserve(128);
    ipc::write_ipc_request(request, out);
    out += '\n';
    // asio::buffer only refers to `out`, which stays alive in the coroutine frame until the write
    // is done.
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(out), kAwait);
    if (write_ec) co_return fail(io_error_of(write_ec));

    LineReader reader{socket, kIpcMaxReplyLine};
    std::string line;
    const auto outcome = co_await reader.next(line);
    if (outcome == LineReader::Outcome::Failed) co_return fail(io_error_of(reader.error));
    if (outcome == LineReader::Outcome::TooLong)
        co_return fail(CoreError::io(IoError::other("the agent's reply line is too long")));
    // A peer that closes without answering leaves an empty line for the parser, so a missing reply
    // comes back as a Json error and not as Io.
    if (outcome == LineReader::Outcome::End) line.clear();
    if (!is_valid_utf8(line)) co_return fail(CoreError::io(IoError::other("stream did not contain valid UTF-8")));

    auto response = ipc::parse_ipc_response(line);
    if (!response) co_return fail(CoreError::json(response.error()));
    // The reply is already parsed, so a failed shutdown must not turn it into an error.
    boost::system::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
    co_return std::move(*response);
}

}  // namespace qelt_core::ipc
