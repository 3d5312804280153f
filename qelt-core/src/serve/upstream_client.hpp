#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "transport/http/request.hpp"
#include "transport/http/response.hpp"

// The gateway's client for plain-HTTP upstreams (this device's engines, the gateways of LAN
// peers), on the event loop of the connection it forwards for: a request is sent and its
// reply relayed without a hand-over to another thread or library. Kept-alive connections
// are pooled per destination. Cloud providers (TLS, proxies) go through the libcurl client;
// both kinds of reply are read through UpstreamReply.
namespace qelt_core::serve {

struct UpstreamClientOptions {
    // Name lookup and TCP connect.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // The whole exchange, reply body included.
    std::chrono::milliseconds timeout{std::chrono::seconds(600)};
    // Idle connections kept per destination; past it a finished one is closed.
    std::size_t idle_per_destination = 64;
};

namespace detail {
class UpstreamExchange;
class UpstreamPool;
// Ends an exchange: returns its connection to the pool or closes it.
struct ExchangeEnd {
    void operator()(UpstreamExchange* exchange) const noexcept;
};
using ExchangeHandle = std::unique_ptr<UpstreamExchange, ExchangeEnd>;
}  // namespace detail

// What looks at a reply's body as it is handed out, where it lies (the usage tap), without a
// step of its own between the reader and the connection.
class BodyObserver {
public:
    // The data of each piece handed out (never a relayed chunk's framing).
    virtual void observe(std::string_view data) = 0;
    // Said before the buffer the pieces lie in may be read into again.
    virtual void before_read() = 0;

protected:
    ~BodyObserver() = default;
};

// An upstream reply whose head is in and whose body is pulled piece by piece: the pieces are
// read straight from the connection's buffer, and the client's reading is what makes the
// next piece be read (back-pressure in both directions). Move-only; letting it go before
// the end of its body closes its connection, after the end returns it to the pool.
class UpstreamReply {
public:
    explicit UpstreamReply(transport::http::StreamedResponse reply);
    explicit UpstreamReply(detail::ExchangeHandle exchange);
    UpstreamReply(UpstreamReply&&) noexcept;
    UpstreamReply& operator=(UpstreamReply&&) noexcept;
    ~UpstreamReply();

    unsigned status() const;
    // The first value of that header, any letter case.
    std::optional<std::string_view> header(std::string_view name) const;
    std::optional<std::uint64_t> content_length() const;

    // The next piece of the body, valid until the next call; empty once the body has ended.
    // A body that breaks off yields an error, a cancelled wait CoreError::cancelled().
    boost::asio::awaitable<Result<std::string_view>> next_view();
    // The next piece when it is already in the connection's buffer (an empty view at the end
    // of the body), none when it has to be read first; valid, with the pieces before it
    // since the last next_view(), until the next next_view().
    std::optional<std::string_view> ready_view();
    // next_view() as a text of its own.
    boost::asio::awaitable<Result<std::string>> next_chunk();

    // Asks, before the first piece, for the body in chunked coding as an HTTP/1.1 client is
    // sent it: true when the upstream sends chunks, whose bytes the pieces then hand on as
    // they came (the last chunk included), with a head of our own where the upstream's has
    // extensions and a bare last chunk for one with trailers; false leaves the pieces decoded.
    bool relay_chunks();
    // The body bytes within the last piece handed out: the piece itself, or the data of the
    // chunk it carries when chunks are relayed.
    std::string_view last_data() const;

    // Tells `observer` of every piece from now on; it must outlive the reply.
    void watch(BodyObserver* observer);

private:
    boost::asio::awaitable<Result<std::string_view>> curl_next_view();

    std::optional<transport::http::StreamedResponse> curl_;
    detail::ExchangeHandle exchange_;
    std::string piece_;
    BodyObserver* curl_observer_ = nullptr;
};

// A request for this client that borrows what it sends: its texts lie where the caller keeps
// them (the forwarded request, a URL of the caller's) until the reply's head is in.
struct UpstreamHeader {
    std::string_view name;
    std::string_view value;
};
struct UpstreamRequest {
    std::string_view method;
    std::string_view url;
    std::span<const UpstreamHeader> headers;
    std::string_view body;
    // As Request::resend_allowed.
    bool resend_allowed = false;
};

// Sends requests to "http://host[:port]" URLs; one per event loop, used from that loop only.
// No proxy is consulted and no redirect is followed. A request that may be sent twice
// (Request::resend_allowed, or a GET) goes out on a kept-alive connection and is sent once
// more on a fresh one when that connection turns out closed before any reply; any other
// request gets a fresh connection. Cancelling the wait (the client left) closes the
// connection and fails with CoreError::cancelled().
class UpstreamClient {
public:
    explicit UpstreamClient(boost::asio::any_io_executor executor, UpstreamClientOptions options = {});
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    // The reply once its head is in; any status is a reply.
    boost::asio::awaitable<Result<UpstreamReply>> send(const UpstreamRequest& request);
    // The same for a request of the libcurl client's form (its proxy, redirect and time-out
    // settings do not apply here).
    boost::asio::awaitable<Result<UpstreamReply>> send(const transport::http::Request& request);

    // Idle connections held now, for all destinations.
    std::size_t idle_connections() const;

private:
    std::shared_ptr<detail::UpstreamPool> pool_;
};

// True for a URL this client can send to ("http://…"); others go to the libcurl client.
bool is_plain_http_url(std::string_view url);

}  // namespace qelt_core::serve
