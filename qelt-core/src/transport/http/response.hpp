#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "transport/http/headers.hpp"

namespace qelt_core::transport::http {

namespace detail {
class Transfer;
}

// A reply read whole. Any status is a reply, not an error: callers judge it (see
// status_error for the common "4xx and 5xx are failures" rule).
struct Response {
    unsigned status = 0;
    Headers headers;
    std::string body;
    // The URL that answered, after redirects.
    std::string effective_url;

    // The announced Content-Length, when the reply had a valid one.
    std::optional<std::uint64_t> content_length() const;
};

// What a body consumer did with the piece it was handed.
enum class BodyIntake {
    // The bytes are the consumer's; the next piece may follow at once.
    Taken,
    // Not taken yet: the reply is held back at the sender, and the same bytes come again once
    // the consumer calls its resumer (StreamedResponse::body_resumer()).
    Held,
};

// Takes a body straight from the client's receive buffer. It runs on the client's serial executor, so
// it must be quick and never block; the bytes are valid only during the call.
using BodyConsumer = std::function<BodyIntake(std::span<const char> piece)>;

// A reply whose status and headers have arrived and whose body is pulled piece by piece.
// The body is held back at the sender while the reader does not read: the client buffers
// at most about ClientOptions::stream_buffer_limit bytes of it, whatever its size.
//
// Move-only. Destroying it before the end of the body aborts the transfer (the connection
// is not reused). Its operations must not overlap: await one next_chunk() before the next.
// It may be used from any executor; the work runs on the client's serial executor.
class StreamedResponse {
public:
    StreamedResponse(StreamedResponse&&) noexcept;
    StreamedResponse& operator=(StreamedResponse&&) noexcept;
    ~StreamedResponse();

    unsigned status() const { return status_; }
    const Headers& headers() const { return headers_; }
    // The URL that answered, after redirects.
    const std::string& effective_url() const { return effective_url_; }
    // The announced Content-Length, when the reply had a valid one.
    std::optional<std::uint64_t> content_length() const { return content_length_; }

    // The next piece of the body; an empty string once the body has ended. A transfer that
    // fails mid-body (connection closed early, a time-out, a stall) yields its HttpError; a
    // cancelled one yields CoreError::cancelled(). Cancelling this wait through its asio
    // cancellation slot ends the whole transfer.
    boost::asio::awaitable<Result<std::string>> next_chunk();

    // next_chunk() into `buffer`, for readers that move a large body on: the buffer's old
    // contents go and its storage receives the piece after this one, so a reader that passes
    // the same buffer each time allocates nothing per piece. The piece gathers at least
    // `gather` bytes (at most the client's buffer limit) unless the body ends, or a fifth of
    // a second passes with fewer, so that a fast body comes in few large pieces and a slow
    // one still several times a second. `buffer` is empty at the end of the body.
    boost::asio::awaitable<Status> next_chunk_into(std::string& buffer, std::size_t gather = 0);

    // Hands the rest of the body to `consumer` piece by piece as it arrives, with no copy into
    // a buffer of the client's on the way; for readers that move a large body on. Completes
    // once the body has ended and the consumer took all of it, or with the failure that
    // next_chunk() would yield, after the consumer was handed what arrived before it.
    // Cancelling this wait through its asio cancellation slot ends the whole transfer.
    boost::asio::awaitable<Status> consume_body(BodyConsumer consumer);

    // What a consumer that held a piece back calls to have it again and let the reply go on.
    // Callable from any thread, also after this response has gone (it then does nothing).
    std::function<void()> body_resumer() const;

    // Reads the rest of the body, at most `limit` bytes; when the body is longer the rest
    // is dropped and the transfer ended.
    boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit = std::numeric_limits<std::size_t>::max());

    // Ends the transfer; a pending or later next_chunk() yields CoreError::cancelled().
    // Callable from any thread.
    void cancel();

    // The most body bytes that were ever held in the client's buffer for this reply at once.
    std::size_t max_buffered_bytes() const;

private:
    friend class detail::Transfer;
    boost::asio::awaitable<Result<std::string>> request_piece(std::string spare, std::size_t gather);
    StreamedResponse(std::shared_ptr<detail::Transfer> transfer, unsigned status, Headers headers,
                     std::string effective_url, std::optional<std::uint64_t> content_length);

    std::shared_ptr<detail::Transfer> transfer_;
    unsigned status_ = 0;
    Headers headers_;
    std::string effective_url_;
    std::optional<std::uint64_t> content_length_;
};

// The failure that a reply status of 400 to 599 means for callers that treat it as one:
// "HTTP status client error (404 Not Found) for url (…)" or "HTTP status server error (…)".
// None for any other status.
std::optional<CoreError> status_error(unsigned status, std::string_view url);

// The standard reason phrase of a status ("Not Found"), or the empty text.
std::string_view reason_phrase(unsigned status);

}  // namespace qelt_core::transport::http
