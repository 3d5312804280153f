#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "foundation/json_error.hpp"
#include "session/session_record.hpp"
#include "transport/http/client.hpp"

namespace qelt_core::control {

inline constexpr std::string_view kControlTarget = "qelt_core::control";
// Every control-plane request gets this long, connection, request and whole reply included,
// unless the call sets its own limit.
inline constexpr std::chrono::seconds kControlRequestTimeout{30};
// The most reply-body bytes any control-plane call reads; its replies are small records, and
// a misbehaving server must not be able to fill the agent's memory.
inline constexpr std::size_t kControlReplyBodyLimit = 16u << 20;
// The most bytes of a refused reply's body that an error shows; the rest is cut, so that a
// huge error page does not flood a terminal or a log.
inline constexpr std::size_t kShownErrorBodyLimit = 64u << 10;

// The agent's client of its control plane: the API base (requests append to it), the device's
// identity when it has one, and one HTTP client whose connection pool every call shares.
// Immutable once made; safe to use from several tasks at once.
class ControlClient {
public:
    ControlClient(std::string base_url, std::optional<session::Identity> identity, transport::http::Client http)
        : base_url_(std::move(base_url)), identity_(std::move(identity)), http_(std::move(http)) {}

    const std::string& base_url() const { return base_url_; }
    const std::optional<session::Identity>& identity() const { return identity_; }
    // A handle on the shared HTTP client; copies share its connection pool.
    transport::http::Client http() const { return http_; }

private:
    std::string base_url_;
    std::optional<session::Identity> identity_;
    transport::http::Client http_;
};

// The daemon hands its current client around as one shared handle; a new session makes a new
// handle, and tasks tell a new client from the old one by the handle, not by its content.
using SharedControlClient = std::shared_ptr<const ControlClient>;

// A client whose API base is the identity's `api_url` exactly as stored, or, without an
// identity, QELT_API_BASE (else the built-in API base) without trailing "/". `http_options`
// lets tests trust their own certificate; the 30 s request limit is set here whatever it holds.
ControlClient new_control_client(boost::asio::any_io_executor executor, std::optional<session::Identity> identity,
                                 transport::http::ClientOptions http_options = {});
SharedControlClient new_shared_control_client(boost::asio::any_io_executor executor, std::optional<session::Identity> identity,
                                              transport::http::ClientOptions http_options = {});

// Sets "Authorization: Bearer <api key>" (marked sensitive) from the client's identity.
Status authorize_request(const ControlClient& client, transport::http::Request& request);

// "{base}/agent/{device id}{suffix}" with the device id percent-encoded; the suffix is taken
// as given.
Result<std::string> build_agent_url(const ControlClient& client, std::string_view suffix);

// A reply whose status and headers have arrived; its body is read by the calls below.
using Reply = transport::http::StreamedResponse;

// Sends a request through the client; a failure to get a reply is the HTTP kind. Redirects
// are followed within the API's origin only.
boost::asio::awaitable<Result<Reply>> send_request(const ControlClient& client, transport::http::Request request);

// Passes a reply with a status from 200 to 299 on unread; any other reply becomes the error
// of read_error_body.
boost::asio::awaitable<Result<Reply>> check_response_status(Reply reply);

// "control api: {status} {body}": the body read whole and decoded as UTF-8 with every invalid
// sequence replaced by U+FFFD, neither trimmed nor parsed; a body that cannot be read counts
// as empty. A body longer than kShownErrorBodyLimit is cut there and marked as cut.
boost::asio::awaitable<CoreError> read_error_body(Reply reply);
// The same error from a body already read.
CoreError refused_reply_error(unsigned status, std::string_view body);

// The whole body of an accepted reply; a failure while reading, or a body longer than
// kControlReplyBodyLimit ("reply body larger than 16 MiB"), is the HTTP kind.
boost::asio::awaitable<Result<std::string>> read_reply_body(Reply& reply);

// The HTTP-kind error of a reply body that is not the expected record:
// "http: error decoding response body: <the reader's message>".
CoreError decoding_error(const json::JsonError& error);

// The record `parse` (bytes -> std::expected<T, json::JsonError>) reads from the whole body
// of an accepted reply; a body that cannot be read is the HTTP kind, one that is not the
// record the decoding_error.
template <typename Parse>
boost::asio::awaitable<Result<typename std::invoke_result_t<Parse, std::string_view>::value_type>>
read_reply_record(Reply& reply, Parse parse) {
    auto body = co_await read_reply_body(reply);
    if (!body) co_return fail(std::move(body.error()));
    auto record = parse(std::string_view(*body));
    if (!record) co_return fail(decoding_error(record.error()));
    co_return std::move(*record);
}

// Sends the request, checks the status and reads the body as a record with `parse`.
template <typename Parse>
boost::asio::awaitable<Result<typename std::invoke_result_t<Parse, std::string_view>::value_type>>
fetch_record(const ControlClient& client, transport::http::Request request, Parse parse) {
    auto reply = co_await send_request(client, std::move(request));
    if (!reply) co_return fail(std::move(reply.error()));
    auto accepted = co_await check_response_status(std::move(*reply));
    if (!accepted) co_return fail(std::move(accepted.error()));
    co_return co_await read_reply_record(*accepted, std::move(parse));
}

// UTF-8 text from bytes, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qelt_core::control
