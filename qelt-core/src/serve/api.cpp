/*
 * Supports the local API with reusable memory, reply builders and a loopback test. Both memory
 * helpers offer a fixed block first: one falls back to the heap itself, the other returns null and
 * leaves that to its caller. Error replies share one JSON shape, body failures included.
 */
#include "serve/api.hpp"

#include <new>

#include <boost/asio/ip/address.hpp>

#include "json/writer.hpp"
#include "serve/host_check.hpp"

namespace qelt_core::serve {

void* HeaderArena::allocate(std::size_t size, std::size_t alignment) {
    // Rounds the offset up to a multiple of the alignment: 13 used bytes with alignment 8 give 16.
    const std::size_t at = (used_ + alignment - 1) / alignment * alignment;
    // A heap fallback leaves used_ as it was, so a later, smaller request may still fit.
    if (at + size > kSize) return ::operator new(size);
    used_ = at + size;
    return block_ + at;
}

void HeaderArena::deallocate(void* memory, std::size_t) noexcept {
    // The arena's own memory comes back whole at its reset.
    const auto* byte = static_cast<const std::byte*>(memory);
    if (byte >= block_ && byte < block_ + kSize) return;
    ::operator delete(memory);
}

void* HandlerRoom::take(std::size_t size, std::size_t alignment) noexcept {
    // The block has one holder at a time: a second take before give gets null.
    if (taken_ || size > kSize || alignment > alignof(std::max_align_t)) return nullptr;
    taken_ = true;
    return block_;
}

void HandlerRoom::give(void* memory) noexcept {
    if (memory == block_) taken_ = false;
}

void HandlerRoom::keep_body(std::string&& body) noexcept {
    // Only a larger buffer within the limit replaces the kept one; otherwise the caller's body is
    // left untouched.
    if (body.capacity() <= body_.capacity() || body.capacity() > kLargestBodyKept) return;
    body.clear();
    body_ = std::move(body);
}

std::string_view ApiRequest::path() const {
    std::string_view path = target;
    // "/v1/models?x=1" becomes "/v1/models"; "?x=1" leaves nothing and becomes "/" below.
    if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
    if (path.empty()) return "/";
    return path;
}

boost::asio::awaitable<Result<std::string_view>> ReplyStream::next_view() {
    auto piece = co_await next();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // The member owns the text behind the returned view, so the next successful call invalidates
    // that view.
    viewed_ = std::move(*piece);
    co_return std::string_view(viewed_);
}

ApiReply status_reply(unsigned status) {
    ApiReply reply;
    reply.status = status;
    return reply;
}

ApiReply json_reply(unsigned status, std::string body) {
    ApiReply reply;
    reply.status = status;
    reply.headers.set(boost::beast::http::field::content_type, "application/json");
    reply.body = std::move(body);
    return reply;
}

ApiReply error_reply(unsigned status, std::string_view message, std::string_view type,
                     std::string_view code) {
    std::string body;
    json::Writer out(body, json::Layout::Compact);
    out.begin_object();
    out.key("error");
    out.begin_object();
    out.key("message");
    out.string(message);
    out.key("type");
    out.string(type);
    out.key("param");
    out.null();
    out.key("code");
    // An empty code is written as null, as for a body that could not be read.
    if (code.empty()) {
        out.null();
    } else {
        out.string(code);
    }
    out.end_object();
    out.end_object();
    return json_reply(status, std::move(body));
}

ApiReply body_failure_reply(BodyFailure failure) {
    if (failure == BodyFailure::TooLarge) {
        return error_reply(413, "the request body is too large", "invalid_request_error", "request_too_large");
    }
    return error_reply(400, "the request body could not be read", "invalid_request_error");
}

bool is_loopback_client(std::string_view address) {
    const auto parsed = address_of_text(address);
    if (!parsed) return false;
    // Any IPv4 address whose first byte is 127 counts; for IPv6 only the single loopback address
    // does.
    if (parsed->is_v4()) return parsed->to_v4().to_bytes()[0] == 127;
    return parsed->to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace qelt_core::serve
