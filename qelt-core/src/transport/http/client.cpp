/*
 * Turns calls on the public handles into work on the client's serial executor, where the transfer
 * itself runs. Each awaiting call wraps its suspended caller in a Waiter, then dispatches to a
 * Transfer, which completes that Waiter later. Transfers that fetch and stream start share the
 * client's Impl; a StreamedResponse refers to its Transfer and goes back to it for body pieces,
 * consumption and cancellation. A moved-from StreamedResponse has no Transfer, and its calls check
 * for that.
 */
#include "transport/http/client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/http/detail/engine.hpp"

namespace qelt_core::transport::http {

namespace asio = boost::asio;
using detail::Mode;
using detail::Transfer;
using detail::Waiter;

namespace {

// Called on whichever thread cancels the caller's wait; the transfer itself is ended on
// the serial executor.
auto cancel_on_serial(const std::shared_ptr<Transfer>& transfer) {
    // The weak pointer keeps a registered cancellation from prolonging the transfer's life. The
    // executor is copied because the transfer may already be gone when the callback runs.
    return [weak = std::weak_ptr<Transfer>(transfer), serial = transfer->client()->serial] {
        asio::post(serial, [weak] {
            if (auto t = weak.lock()) t->cancel_requested();
        });
    };
}

}  // namespace

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {
    // A separate step because shared_from_this() is not usable inside Impl's constructor, only
    // once make_shared has returned.
    impl_->register_for_shutdown();
}

const ClientOptions& Client::options() const { return impl_->options; }

// The executor the client was given, not the serial one its transfers run on.
asio::any_io_executor Client::executor() const { return impl_->executor; }

asio::awaitable<Result<Response>> Client::fetch(Request request) {
    // Not a coroutine itself: the returned awaitable starts the transfer when awaited.
    auto transfer = std::make_shared<Transfer>(impl_, std::move(request), Mode::Whole);
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
        [transfer](auto handler) {
            const auto& serial = transfer->client()->serial;
            // Set before the dispatch, because start() may run inline and must already find its
            // waiter.
            transfer->whole_waiter = Waiter<Response>(std::move(handler), serial, cancel_on_serial(transfer));
            // On the client's own loop the transfer starts at once, not after a round
            // through the queue; the caller is resumed by a post either way.
            asio::dispatch(serial, [transfer] { transfer->start(); });
        },
        asio::use_awaitable);
}

asio::awaitable<Result<StreamedResponse>> Client::stream(Request request) {
    // The transfer holds what it needs of the client, so the awaitable does not refer back to this
    // Client object.
    auto transfer = std::make_shared<Transfer>(impl_, std::move(request), Mode::Streamed);
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<StreamedResponse>)>(
        [transfer](auto handler) {
            const auto& serial = transfer->client()->serial;
            transfer->head_waiter = Waiter<StreamedResponse>(std::move(handler), serial, cancel_on_serial(transfer));
            asio::dispatch(serial, [transfer] { transfer->start(); });
        },
        asio::use_awaitable);
}

StreamedResponse::StreamedResponse(std::shared_ptr<detail::Transfer> transfer, unsigned status, Headers headers,
                                   std::string effective_url, std::optional<std::uint64_t> content_length)
    : transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      effective_url_(std::move(effective_url)),
      content_length_(content_length) {}

StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;

StreamedResponse& StreamedResponse::operator=(StreamedResponse&& other) noexcept {
    if (this != &other) {
        // Ends the transfer being replaced, which would otherwise lose its reader while still
        // running.
        cancel();
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        headers_ = std::move(other.headers_);
        effective_url_ = std::move(other.effective_url_);
        content_length_ = other.content_length_;
    }
    return *this;
}

StreamedResponse::~StreamedResponse() { cancel(); }

// The posted handler owns a reference, so the response may be destroyed straight away. transfer_
// is kept, so read_body() and then the destructor can both post a cancellation; cancel_requested()
// has to accept repeats.
void StreamedResponse::cancel() {
    if (!transfer_) return;
    asio::post(transfer_->client()->serial, [transfer = transfer_] { transfer->cancel_requested(); });
}

std::size_t StreamedResponse::max_buffered_bytes() const { return transfer_ ? transfer_->max_buffered() : 0; }

asio::awaitable<Result<std::string>> StreamedResponse::next_chunk() { return request_piece({}, 0); }

// A coroutine, so both this response and `buffer` must outlive the await. The buffer's storage
// goes to the transfer as the spare for a later piece, and the caller gets the received piece's
// storage in exchange. On failure `buffer` is left moved-from.
asio::awaitable<Status> StreamedResponse::next_chunk_into(std::string& buffer, std::size_t gather) {
    buffer.clear();
    // Built apart from the co_await (the g++ 12 awaiting rule, foundation/blocking.hpp).
    auto request = request_piece(std::move(buffer), gather);
    auto piece = co_await std::move(request);
    if (!piece) co_return fail(std::move(piece.error()));
    buffer = std::move(*piece);
    co_return Status{};
}

// Not a coroutine: transfer_ is copied at the call, so the returned awaitable does not depend on
// this response staying in place.
asio::awaitable<Result<std::string>> StreamedResponse::request_piece(std::string spare, std::size_t gather) {
    auto transfer = transfer_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::string>)>(
        [transfer, gather](auto handler, std::string spare) {
            if (!transfer) {
                // A moved-from response has no body left.
                Waiter<std::string>(std::move(handler), asio::system_executor(), [] {}).complete(fail(CoreError::cancelled()));
                return;
            }
            const auto& serial = transfer->client()->serial;
            Waiter<std::string> waiter(std::move(handler), serial, cancel_on_serial(transfer));
            // The waiter is move-only, so the lambda is mutable and hands it on by move.
            asio::dispatch(serial, [transfer, waiter = std::move(waiter), spare = std::move(spare), gather]() mutable {
                transfer->request_chunk(std::move(waiter), std::move(spare), gather);
            });
        },
        asio::use_awaitable, std::move(spare));
}

asio::awaitable<Status> StreamedResponse::consume_body(BodyConsumer consumer) {
    auto transfer = transfer_;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
        [transfer](auto handler, BodyConsumer consumer) {
            if (!transfer) {
                // A moved-from response has no body left.
                Waiter<void>(std::move(handler), asio::system_executor(), [] {}).complete(fail(CoreError::cancelled()));
                return;
            }
            const auto& serial = transfer->client()->serial;
            Waiter<void> waiter(std::move(handler), serial, cancel_on_serial(transfer));
            asio::dispatch(serial, [transfer, waiter = std::move(waiter), consumer = std::move(consumer)]() mutable {
                transfer->start_consuming(std::move(waiter), std::move(consumer));
            });
        },
        asio::use_awaitable, std::move(consumer));
}

std::function<void()> StreamedResponse::body_resumer() const {
    // An empty lambda rather than an empty std::function, which would throw when called.
    if (!transfer_) return [] {};
    // Holding the resumer does not keep the transfer alive; calling it after the transfer is gone
    // does nothing.
    return [weak = std::weak_ptr<detail::Transfer>(transfer_), serial = transfer_->client()->serial] {
        asio::post(serial, [weak] {
            if (auto t = weak.lock()) t->resume_consumer();
        });
    };
}

// Reaching the limit is a success, and the caller is not told that the body was cut. An error
// midway discards what was read so far.
asio::awaitable<Result<std::string>> StreamedResponse::read_body(std::size_t limit) {
    std::string body;
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk) co_return fail(chunk.error());
        // An empty piece marks the end of the body.
        if (chunk->empty()) co_return body;
        // The body never exceeds the limit, so the subtraction cannot wrap. With limit 10 and
        // pieces of 6 and 7 bytes, 4 bytes of room remain, so 4 are taken and the transfer is
        // cancelled. Pieces of 6 and 4 fit exactly, and the loop asks once more to learn whether
        // the body has ended.
        if (chunk->size() > limit - body.size()) {
            body.append(chunk->data(), limit - body.size());
            // Whatever follows is not wanted; end the transfer rather than read it.
            cancel();
            co_return body;
        }
        body += *chunk;
    }
}

}  // namespace qelt_core::transport::http
