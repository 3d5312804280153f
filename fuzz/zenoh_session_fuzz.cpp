// Plays arbitrary bytes as the router, after a valid handshake, against the real Zenoh client
// session on loopback: batches of opens, declarations, pushes, fragments, keep-alives and
// closes as a hostile or broken router could send them. The session must neither crash nor
// stall: libFuzzer's per-input time-out (-timeout) catches work that grows out of bounds.
// Built like the other targets (clang 16, see zenoh_decoder_fuzz.cpp):
//   cmake --build build/fuzz --target zenoh_session_fuzz
//   build/fuzz/fuzz/zenoh_session_fuzz -max_total_time=60 -max_len=16384 -timeout=10
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "transport/zenoh/config.hpp"
#include "transport/zenoh/session.hpp"

namespace {

namespace asio = boost::asio;
namespace zenoh = qelt_core::transport::zenoh;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kInbox = "fuzz/inbox";

asio::awaitable<bool> read_batch(tcp::socket& socket) {
    Bytes length(2);
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length), use_tuple);
    if (ec) co_return false;
    Bytes body(length[0] | (length[1] << 8));
    auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(body), use_tuple);
    co_return !ec2;
}

asio::awaitable<bool> write_batch(tcp::socket& socket, const Bytes& batch) {
    Bytes framed;
    framed.push_back(static_cast<std::uint8_t>(batch.size() & 0xFF));
    framed.push_back(static_cast<std::uint8_t>(batch.size() >> 8));
    framed.insert(framed.end(), batch.begin(), batch.end());
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
    co_return !ec;
}

Bytes handshake_init_ack() {
    Bytes ack{0xA1, 0x09, 0xF0};  // INIT ack with extensions; 16-byte id, router
    for (std::uint8_t i = 1; i <= 16; ++i) ack.push_back(i);
    ack.insert(ack.end(), {0x01, 'k', 0x27, 0x01});  // cookie "k"; patch 1
    return ack;
}

Bytes handshake_open_ack() { return {0x62, 0x0A, 0x00}; }  // OPEN ack: lease 10 s, sn 0

// A router that completes the handshake (patch 1, so fragment markers are in play), then
// sends the input as the rest of the stream and ends its side of it.
asio::awaitable<void> router(tcp::acceptor& acceptor, std::span<const std::uint8_t> input) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    if (!co_await read_batch(socket)) co_return;
    // Built before the co_await (the g++ 12 awaiting rule, foundation/blocking.hpp).
    const Bytes init_ack = handshake_init_ack();
    if (!co_await write_batch(socket, init_ack)) co_return;
    if (!co_await read_batch(socket)) co_return;
    const Bytes open_ack = handshake_open_ack();
    if (!co_await write_batch(socket, open_ack)) co_return;

    (void)co_await asio::async_write(socket, asio::buffer(input.data(), input.size()), use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Whatever the session still says (declarations, its CLOSE) is read and dropped.
    Bytes sink(4096);
    while (true) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (rec) break;
    }
}

asio::awaitable<void> drain(std::shared_ptr<zenoh::Subscriber> subscriber) {
    while (true) {
        auto sample = co_await subscriber->next();
        if (!sample) co_return;
    }
}

asio::awaitable<void> client(std::string endpoint, std::shared_ptr<asio::steady_timer> link_gone) {
    std::vector<std::string> endpoints{std::move(endpoint)};
    auto config = zenoh::build_client_config(endpoints, "", "");
    if (!config) co_return;
    zenoh::SessionOptions options;
    options.open_timeout = std::chrono::seconds(5);
    options.close_timeout = std::chrono::seconds(1);
    // One link per input: the session is closed before it would try again.
    options.reconnect_initial = std::chrono::hours(1);
    options.reconnect_max = std::chrono::hours(1);
    options.on_link_state = [link_gone](zenoh::LinkState state) {
        if (state != zenoh::LinkState::Up) link_gone->cancel();
    };
    auto session = co_await zenoh::Session::open(*config, options);
    if (!session) co_return;
    auto inbox = co_await (*session)->declare_subscriber(kInbox, 16);
    if (inbox) asio::co_spawn(co_await asio::this_coro::executor, drain(*inbox), asio::detached);
    if ((*session)->link_state() == zenoh::LinkState::Up) {
        co_await link_gone->async_wait(use_tuple);
    }
    co_await (*session)->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto link_gone = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    asio::co_spawn(io, router(acceptor, std::span(data, size)), asio::detached);
    asio::co_spawn(io, client(endpoint, link_gone), [&](std::exception_ptr) { acceptor.close(); });
    io.run();
    return 0;
}
