#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "transport/http/cancel.hpp"
#include "transport/http/headers.hpp"
#include "transport/http/redirect.hpp"

namespace qelt_core::transport::http {

using Duration = std::chrono::milliseconds;

// A request body produced while it is being sent (an upload that is not in memory). The
// client pulls one piece at a time and waits for it, so a slow producer holds the upload
// back instead of filling memory.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece of the body; an empty string ends the body. An error aborts the
    // request, which then fails with that error.
    virtual boost::asio::awaitable<Result<std::string>> next() = 0;
    // The whole length when known in advance: it is sent as Content-Length. Without it the
    // body goes out with chunked transfer coding.
    virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
};

// A BodySource made of a function, for callers that need no class of their own.
std::shared_ptr<BodySource> body_source(std::function<boost::asio::awaitable<Result<std::string>>()> next,
                                        std::optional<std::uint64_t> size = std::nullopt);

// One HTTP request. Only `url` is required; everything else has a default.
struct Request {
    // Any token; "GET" and "HEAD" have no body; other methods send `body` when one is set.
    std::string method = "GET";
    std::string url;
    Headers headers;

    // None; an in-memory body; an in-memory body shared with other requests (retries over
    // several upstreams) without copying; or a streamed source.
    std::variant<std::monostate, std::string, std::shared_ptr<const std::string>, std::shared_ptr<BodySource>> body;

    // Per-request overrides of the client's defaults (ClientOptions). Duration::zero()
    // switches the total and the stall limit off for this request; for the connection it
    // leaves curl's own 300 s.
    std::optional<Duration> connect_timeout;
    // From the start until the last byte of the reply body, time spent waiting on a slow
    // reader of a streamed reply included.
    std::optional<Duration> timeout;
    // The transfer fails when no byte moves in either direction for this long. Time in which
    // a streamed reply is held back because its reader is not reading does not count.
    std::optional<Duration> stall_timeout;
    // 0 follows no redirect: the 3xx reply itself is returned.
    std::optional<int> max_redirects;
    // Connects straight to the URL's host, whatever the proxy variables say: for hosts on
    // this machine or its local network, which a proxy has no business seeing.
    bool bypass_proxy = false;
    // A request of another method than GET, HEAD, PUT, DELETE or OPTIONS goes on a connection
    // of its own, because curl sends a request again when a kept-alive connection turns out
    // dead before any reply. Set this where going out twice is harmless, so that such a
    // request may use kept-alive connections too.
    bool resend_allowed = false;
    // Which redirects are followed; one that is not fails the request with an error naming
    // the refused location.
    RedirectScope redirect_scope = RedirectScope::AnyOrigin;

    // Ends the transfer from anywhere, at any point; the call then fails with
    // CoreError::cancelled(). Cancelling the awaiting operation through its asio
    // cancellation slot has the same effect.
    std::optional<CancelHandle> cancel;

    Request() = default;
    Request(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}

    // Sets a JSON body and its Content-Type "application/json".
    Request& json_body(std::string text);
    // Sets the Authorization header to "Bearer {token}", marked sensitive.
    Request& bearer(std::string_view token);
};

// Asks for the body from byte `offset` on. With `validator` (the ETag, or else the
// Last-Modified value, of the reply that delivered the first bytes) the server sends the
// whole body again, with status 200, when the resource changed in between; the caller then
// starts over. A reply of 206 carries the rest (see parse_content_range).
void set_resume_range(Request& request, std::uint64_t offset, std::optional<std::string> validator = std::nullopt);

// A Content-Range value "bytes first-last/complete" ("*" for an unknown complete length).
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete_length;
    bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace qelt_core::transport::http
