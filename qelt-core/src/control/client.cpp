/*
 * Builds the control-plane client and provides the steps of a call. A caller forms the URL with
 * build_agent_url and adds the key with authorize_request, both of which fail with not_onboarded
 * when the client has no identity. The request is then sent, its status checked and its body read,
 * in the order fetch_record shows. A refused status leads to an error that shows part of the body,
 * an accepted one to the whole body under a size limit.
 */
#include "control/client.hpp"

#include <fmt/format.h>

#include "control/percent_encode.hpp"
#include "foundation/settings.hpp"

namespace qelt_core::control {

namespace http = transport::http;

ControlClient new_control_client(boost::asio::any_io_executor executor, std::optional<session::Identity> identity,
                                 http::ClientOptions http_options) {
    http_options.timeout = std::chrono::duration_cast<http::Duration>(kControlRequestTimeout);
    // The base is copied out before the next line moves the identity away; taking it later would
    // read a moved-from string.
    std::string base = identity ? identity->api_url : api_base();
    return ControlClient(std::move(base), std::move(identity), http::Client(std::move(executor), std::move(http_options)));
}

SharedControlClient new_shared_control_client(boost::asio::any_io_executor executor, std::optional<session::Identity> identity,
                                              http::ClientOptions http_options) {
    return std::make_shared<const ControlClient>(
        new_control_client(std::move(executor), std::move(identity), std::move(http_options)));
}

Status authorize_request(const ControlClient& client, http::Request& request) {
    if (!client.identity()) return fail(CoreError::not_onboarded());
    request.bearer(client.identity()->api_key);
    return {};
}

Result<std::string> build_agent_url(const ControlClient& client, std::string_view suffix) {
    if (!client.identity()) return fail(CoreError::not_onboarded());
    // Encoding applies to the device id alone: id "a/b" with suffix "/x" ends in "/agent/a%2Fb/x".
    return fmt::format("{}/agent/{}{}", client.base_url(), percent_encode(client.identity()->device_id), suffix);
}

boost::asio::awaitable<Result<Reply>> send_request(const ControlClient& client, http::Request request) {
    // Requests carry the device's key or a registration secret: a redirect must not hand
    // them, or the reply that stands for the control plane's, to another host.
    request.redirect_scope = http::RedirectScope::SameOrigin;
    // This copy lives in the coroutine's frame, so it lasts until the awaited send has finished.
    auto http_client = client.http();
    co_return co_await http_client.stream(std::move(request));
}

boost::asio::awaitable<Result<Reply>> check_response_status(Reply reply) {
    // A redirect status that reaches this point is refused too, since it lies outside 200 to 299.
    if (reply.status() >= 200 && reply.status() <= 299) co_return std::move(reply);
    co_return fail(co_await read_error_body(std::move(reply)));
}

boost::asio::awaitable<CoreError> read_error_body(Reply reply) {
    // Taken before the body is read, so the error still carries the status when that read fails.
    const auto status = reply.status();
    // One byte past the limit tells a body that is cut from one that fits exactly.
    auto body = co_await reply.read_body(kShownErrorBodyLimit + 1);
    co_return refused_reply_error(status, body ? *body : std::string_view());
}

CoreError refused_reply_error(unsigned status, std::string_view body) {
    const auto code = static_cast<std::uint16_t>(status);
    if (body.size() <= kShownErrorBodyLimit) return CoreError::control_api(code, utf8_lossy(body));
    // Cut before a character that the limit would split, so the shown part stays readable.
    std::size_t end = kShownErrorBodyLimit;
    // body[end] is the first byte left out, and it exists because the body is longer than the
    // limit. If a three-byte character starts at 65535, byte 65536 is a continuation, so end steps
    // back to 65535 and the whole character is dropped. Three steps are enough, as a UTF-8
    // character has at most three continuation bytes.
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80; ++back) --end;
    return CoreError::control_api(code, fmt::format("{}… [cut at {} KiB]", utf8_lossy(body.substr(0, end)),
                                                    kShownErrorBodyLimit >> 10));
}

boost::asio::awaitable<Result<std::string>> read_reply_body(Reply& reply) {
    // Asking for one byte more than the limit shows an oversized body: exactly 16 MiB passes, one
    // byte more is an error rather than a silently shortened record.
    auto body = co_await reply.read_body(kControlReplyBodyLimit + 1);
    if (!body) co_return fail(std::move(body.error()));
    if (body->size() > kControlReplyBodyLimit)
        co_return fail(CoreError::http(HttpError{fmt::format("reply body larger than {} MiB", kControlReplyBodyLimit >> 20), {}}));
    co_return std::move(*body);
}

CoreError decoding_error(const json::JsonError& error) {
    return CoreError::http(HttpError{"error decoding response body", {error.text()}});
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // A starting size, not a bound: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < bytes.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The valid range of the second byte depends on the lead (no overlong forms, no
        // surrogates, nothing above U+10FFFF); later bytes are plain continuations.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) length = 3, low = 0xA0;
        else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
        else if (lead == 0xED) length = 3, high = 0x9F;
        else if (lead >= 0xEE && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) length = 4, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        else if (lead == 0xF4) length = 4, high = 0x8F;
        // No character starts with this byte: it is a stray continuation (80 to BF), C0, C1 or
        // above F4. It is replaced alone.
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Counts the lead and the continuations that fit. E2 82 41 stops at taken = 2, giving one
        // U+FFFD, and 41 is then read afresh as "A". A character cut off by the end of the input
        // is also replaced once.
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const unsigned char next = byte(i + taken);
            const unsigned char lo = taken == 1 ? low : 0x80;
            const unsigned char hi = taken == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++taken;
        }
        if (taken == length) out.append(bytes.substr(i, length));
        else out += kReplacement;
        // taken is at least 1, so the loop always advances, and the byte that did not fit is not
        // skipped.
        i += taken;
    }
    return out;
}

}  // namespace qelt_core::control
