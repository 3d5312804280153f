#include "serve/upstream.hpp"

#include <cstddef>
#include <utility>

#include <boost/asio/recycling_allocator.hpp>

#include <fmt/format.h>

#include "json/json.hpp"
#include "serve/number_text.hpp"

namespace qelt_core::serve {
namespace {

namespace asio = boost::asio;
namespace http = transport::http;

http::Request base_request(const ForwardRequest& request, std::string url) {
    http::Request out(request.method == "GET" ? "GET" : "POST", std::move(url));
    out.max_redirects = 0;
    if (!request.body->empty()) out.body = request.body;
    return out;
}

// What a local or peer request sends besides its body, as views: its URL's parts and its
// headers. Both kinds live on this machine or its network: a proxy must not see their
// traffic, and a peer never gets the client's Authorization (meant for this gateway, never
// for another device) but this device's credential.
struct PlainParts {
    std::string_view base;
    std::optional<std::uint16_t> port;  // follows `base` in the URL when given
    boost::container::static_vector<UpstreamHeader, 3> headers;
    std::string_view location;
    // A completion the engine on this machine might see twice costs only its compute; a
    // fresh connection for every completion would cost every request a connect.
    bool resend_allowed = false;
};

std::optional<PlainParts> plain_parts(const ForwardRequest& request, const routing::Upstream& upstream) {
    PlainParts parts;
    if (const auto* local = std::get_if<routing::LocalUpstream>(&upstream)) {
        parts.base = "http://127.0.0.1:";
        parts.port = local->port;
        parts.location = "local";
        parts.resend_allowed = true;
    } else if (const auto* peer = std::get_if<routing::PeerUpstream>(&upstream)) {
        parts.base = peer->endpoint;
        parts.location = "peer";
    } else {
        return std::nullopt;
    }
    if (request.content_type) parts.headers.push_back(UpstreamHeader{"Content-Type", *request.content_type});
    if (parts.port && request.authorization) parts.headers.push_back(UpstreamHeader{"Authorization", *request.authorization});
    if (!parts.port && request.device_credential) {
        parts.headers.push_back(UpstreamHeader{kDeviceCredentialHeader, *request.device_credential});
    }
    return parts;
}

template <typename Text>
void append_url(Text& url, const PlainParts& parts, std::string_view path) {
    url.insert(url.end(), parts.base.begin(), parts.base.end());
    if (parts.port) append_number(url, *parts.port);
    url.insert(url.end(), path.begin(), path.end());
}

std::optional<UsageContext> usage_of(const RequestFields* fields, const std::shared_ptr<ServeSampleChannel>& usage_sender) {
    if (!usage_sender || !fields || !fields->object || !fields->model) return std::nullopt;
    return UsageContext{*fields->model, usage_sender, fields->prompt_chars, fields->stream};
}

UpstreamCall send_upstream(const ForwardRequest& request, const RequestFields* fields, const PlainParts& parts,
                           const std::shared_ptr<ServeSampleChannel>& usage_sender) {
    std::string url;
    url.reserve(parts.base.size() + 6 + request.path.size());
    append_url(url, parts, request.path);
    UpstreamCall call{base_request(request, std::move(url)), usage_of(fields, usage_sender), std::string(parts.location)};
    call.request.bypass_proxy = true;
    call.request.resend_allowed = parts.resend_allowed;
    for (const auto& header : parts.headers) {
        // Both credentials are kept out of what the client logs.
        call.request.headers.add(std::string(header.name), std::string(header.value), header.name != "Content-Type");
    }
    return call;
}

UpstreamCall cloud_upstream(const ForwardRequest& request, const RequestFields* fields, const json::Value* body,
                            const routing::CloudUpstream& cloud,
                            const std::shared_ptr<ServeSampleChannel>& usage_sender, const ProviderBases* bases) {
    std::string_view path = request.path;
    if (path.size() >= 3 && path.starts_with("/v1")) path.remove_prefix(3);
    const auto& provider = *cloud.provider;
    std::string_view api_base = provider.api_base;
    if (bases) {
        if (const auto it = bases->find(provider.name); it != bases->end()) api_base = it->second;
    }
    UpstreamCall call{base_request(request, fmt::format("{}{}", api_base, path)), std::nullopt,
                      std::string(provider.name)};
    call.request.bearer(cloud.api_key);
    if (request.content_type) call.request.headers.add("Content-Type", std::string(*request.content_type));
    if (provider.extra_header) {
        call.request.headers.add(std::string(provider.extra_header->first), std::string(provider.extra_header->second));
    }
    if (body && body->is_object()) {
        json::Value rewritten = *body;
        rewritten.as_object()->insert_or_assign("model", json::Value(cloud.model));
        auto text = std::make_shared<const std::string>(json::to_compact_json(rewritten));
        if (!text->empty()) call.request.body = std::move(text);
    }
    if (usage_sender && fields) {
        call.usage = UsageContext{cloud.model, usage_sender, fields->prompt_chars, fields->stream};
    }
    return call;
}

// The upstream body as the client's, tapped when the completion is accounted.
class UpstreamBody final : public ReplyStream, BodyObserver {
public:
    // The tap, when there is one, is made in place: one record for the body and its tap.
    template <typename... TapArguments>
    explicit UpstreamBody(UpstreamReply reply, TapArguments&&... tap) : reply_(std::move(reply)) {
        if constexpr (sizeof...(TapArguments) > 0) {
            tap_.emplace(std::forward<TapArguments>(tap)...);
            reply_.watch(this);
        }
    }

    asio::awaitable<Result<std::string>> next() override {
        auto piece = co_await next_view();
        if (!piece) co_return fail(std::move(piece.error()));
        co_return std::string(*piece);
    }

    // The tap looks at each piece where it lies, in the upstream connection's buffer, which
    // the client's socket is then written from; it is told before that buffer is read into
    // again. The reply tells it from within its own wait, so that an event costs the writer
    // one resumption, not one for each layer. It counts the completion when the body is let
    // go, once the writer has sent the client its end, rather than at the end of the body:
    // reading the events for the count then no longer holds back the reply's last bytes.
    asio::awaitable<Result<std::string_view>> next_view() override { return reply_.next_view(); }

    std::optional<std::string_view> ready_view() override { return reply_.ready_view(); }

    bool relay_chunks() override { return reply_.relay_chunks(); }

    std::optional<std::uint64_t> length() const override { return reply_.content_length(); }

    // One is made for every relayed reply and let go when its last byte went out, on the
    // same loop: the loop's own recycled memory serves it, as it does the coroutine frames,
    // instead of the heap.
    static void* operator new(std::size_t size) {
        return asio::recycling_allocator<std::byte>().allocate(size);
    }
    static void operator delete(void* block, std::size_t size) {
        asio::recycling_allocator<std::byte>().deallocate(static_cast<std::byte*>(block), size);
    }

private:
    // The tap counts the body's own bytes, never the framing of relayed chunks.
    void observe(std::string_view data) override { tap_->observe(data); }
    void before_read() override { tap_->before_read(); }

    UpstreamReply reply_;
    // Let go before the reply: what it counts may still lie in the reply's buffer.
    std::optional<ResponseTap> tap_;
};

}  // namespace

std::uint64_t prompt_char_count(const json::Value& body) { return request_fields(body).prompt_chars; }

UpstreamCall forward_upstream(const ForwardRequest& request, const json::Value* body, const routing::Upstream& upstream,
                              const std::shared_ptr<ServeSampleChannel>& usage_sender, const ProviderBases* provider_bases) {
    const RequestFields fields = body ? request_fields(*body) : RequestFields{};
    return forward_upstream(request, body ? &fields : nullptr, body, upstream, usage_sender, provider_bases);
}

UpstreamCall forward_upstream(const ForwardRequest& request, const RequestFields* fields, const json::Value* body,
                              const routing::Upstream& upstream, const std::shared_ptr<ServeSampleChannel>& usage_sender,
                              const ProviderBases* provider_bases) {
    if (const auto parts = plain_parts(request, upstream)) return send_upstream(request, fields, *parts, usage_sender);
    return cloud_upstream(request, fields, body, std::get<routing::CloudUpstream>(upstream), usage_sender, provider_bases);
}

std::optional<PlainCall> plain_upstream(const ForwardRequest& request, const RequestFields* fields,
                                        const routing::Upstream& upstream,
                                        const std::shared_ptr<ServeSampleChannel>& usage_sender) {
    auto parts = plain_parts(request, upstream);
    if (!parts) return std::nullopt;
    PlainCall call;
    append_url(call.url, *parts, request.path);
    // A peer's endpoint may name TLS, which only libcurl speaks; this machine's engines never do.
    if (!parts->port && !is_plain_http_url(std::string_view(call.url.data(), call.url.size()))) return std::nullopt;
    call.headers = parts->headers;
    call.resend_allowed = parts->resend_allowed;
    call.usage = usage_of(fields, usage_sender);
    call.location = std::string(parts->location);
    return call;
}

UpstreamRequest PlainCall::request(const ForwardRequest& forwarded) const {
    UpstreamRequest out;
    out.method = forwarded.method == "GET" ? "GET" : "POST";
    out.url = std::string_view(url.data(), url.size());
    out.headers = std::span<const UpstreamHeader>(headers.data(), headers.size());
    if (forwarded.body) out.body = *forwarded.body;
    out.resend_allowed = resend_allowed;
    return out;
}

asio::awaitable<std::string> read_capped_body(UpstreamReply& reply, std::size_t limit) {
    std::string body;
    for (;;) {
        auto piece = co_await reply.next_view();
        if (!piece || piece->empty()) break;
        if (body.size() >= limit) break;
        body.append(piece->substr(0, std::min(limit - body.size(), piece->size())));
    }
    co_return body;
}

ApiReply relay_upstream_reply(BufferedReply buffered) {
    ApiReply reply;
    reply.status = buffered.status;
    if (buffered.content_type) reply.headers.set(boost::beast::http::field::content_type, *buffered.content_type);
    reply.body = std::move(buffered.body);
    return reply;
}

ApiReply stream_upstream_reply(UpstreamReply upstream, Clock::Instant started_at, Clock::WallTime requested_at,
                               std::optional<UsageContext> usage, std::string location,
                               std::shared_ptr<const Clock> clock) {
    ApiReply reply;
    reply.status = upstream.status();
    // The upstream's head is kept with the body that streams from it.
    if (const auto type = upstream.header("Content-Type")) reply.content_type = *type;
    if (usage) {
        reply.stream = std::make_unique<UpstreamBody>(std::move(upstream), std::move(*usage), std::move(location),
                                                      started_at, requested_at, std::move(clock));
    } else {
        reply.stream = std::make_unique<UpstreamBody>(std::move(upstream));
    }
    return reply;
}

ApiReply reply_model_not_offered() {
    ApiReply reply = error_reply(503, "this device does not offer the model", "server_error", "model_not_offered");
    reply.headers.set(kPeerGateHeader, "model-not-offered");
    return reply;
}

}  // namespace qelt_core::serve
