// Arbitrary bytes as what a client sends to the serving gateway: the connection reads them as
// HTTP requests (heads, bodies, several in a row), and the admission checks read their Host,
// Origin and preflight headers. Nothing may crash; every request the connection takes in gets
// a reply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "routing/cors.hpp"
#include "serve/connection.hpp"
#include "serve/host_check.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace qelt_core;

// Reads what a handler of the gateway reads before it decides: the Host check, the
// cross-origin context and preflight, and the whole body.
asio::awaitable<serve::ApiReply> answer(serve::ApiRequest& request, const serve::ClientPeer&) {
    static const auto origins =
        std::make_shared<const std::set<std::string>>(std::set<std::string>{"https://app.example"});
    if (auto host = request.headers.find("Host"); host != request.headers.end())
        (void)serve::host_names_this_machine(std::string_view(host->value().data(), host->value().size()));
    const auto cors = routing::cors_context(request.headers, origins);
    if (request.method == "OPTIONS") (void)routing::answer_cors_preflight(request.headers, cors);
    (void)request.path();
    serve::ApiReply reply;
    if (request.method == "POST") {
        serve::BodyRead read = co_await request.read_body();
        reply.body = read.body ? std::to_string(read.body->size()) : std::string("unreadable");
    }
    routing::add_cors_headers(cors, reply.headers);
    co_return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    // The harness's own socket calls must not throw: libFuzzer's timer signal may interrupt them.
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(1, ec);
    if (ec) return 0;
    const tcp::endpoint address = acceptor.local_endpoint(ec);
    tcp::socket client(io);
    do client.connect(address, ec);
    while (ec == boost::system::errc::interrupted);
    if (ec) return 0;
    tcp::socket server(io);
    do acceptor.accept(server, ec);
    while (ec == boost::system::errc::interrupted);
    if (ec) return 0;

    auto limits = std::make_shared<serve::ServeLimits>();
    limits->head_timeout = std::chrono::milliseconds(10);
    limits->idle_timeout = std::chrono::milliseconds(10);
    limits->body_timeout = std::chrono::milliseconds(10);
    limits->write_timeout = std::chrono::milliseconds(10);
    limits->body_limit = 64 * 1024;
    serve::start_connection(std::move(server), serve::ClientPeer("127.0.0.1"), answer, std::move(limits), nullptr);

    std::string sent(reinterpret_cast<const char*>(data), size);
    asio::co_spawn(
        io,
        [&client, sent = std::move(sent)]() -> asio::awaitable<void> {
            boost::system::error_code ec;
            co_await asio::async_write(client, asio::buffer(sent), asio::redirect_error(asio::use_awaitable, ec));
            client.shutdown(tcp::socket::shutdown_send, ec);
            std::string replies;
            co_await asio::async_read(client, asio::dynamic_buffer(replies),
                                      asio::redirect_error(asio::use_awaitable, ec));
        },
        asio::detached);
    io.run();
    return 0;
}
