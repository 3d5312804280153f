/*
 * Decides whether a reply names the request's origin as allowed, and builds preflight replies.
 * Both paths meet in add_cors_headers, which asks echoed_origin; that in turn needs a clean header
 * text and a listed or loopback origin.
 */
#include "routing/cors.hpp"

#include <algorithm>

namespace qelt_core::routing {

namespace http = boost::beast::http;

// Line breaks fall outside the range, so an echoed value cannot start a new header. An empty text
// passes.
bool is_header_text(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

bool is_loopback_origin(std::string_view origin) {
    constexpr std::string_view scheme = "http://";
    if (!origin.starts_with(scheme)) return false;
    const std::string_view rest = origin.substr(scheme.size());
    if (rest.starts_with('[')) {
        constexpr std::string_view bracketed = "[::1]";
        if (!rest.starts_with(bracketed)) return false;
        const std::string_view after = rest.substr(bracketed.size());
        return after.empty() || after.front() == ':';
    }
    const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
    return host == "localhost" || host == "127.0.0.1";
}

bool is_allowed_origin(const CorsContext& context, std::string_view origin) {
    if (context.allowed_origins && context.allowed_origins->contains(std::string(origin))) return true;
    return is_loopback_origin(origin);
}

// The view points into `context.origin`, so it must not outlive the context.
std::optional<std::string_view> echoed_origin(const CorsContext& context) {
    if (!context.origin || !is_header_text(*context.origin) || !is_allowed_origin(context, *context.origin)) {
        return std::nullopt;
    }
    return *context.origin;
}

void add_cors_headers(const CorsContext& context, http::fields& reply_headers) {
    // Set even when no origin is echoed, since a cache must not reuse this reply for a page of
    // another origin.
    reply_headers.set(http::field::vary, "Origin");
    if (const auto origin = echoed_origin(context)) reply_headers.set(http::field::access_control_allow_origin, *origin);
}

// A refused origin gets the same 204, only without the allow-origin header, and the browser then
// blocks the request. In Beast 11 means HTTP/1.1; the max age is one day in seconds.
http::response<http::string_body> answer_cors_preflight(std::optional<std::string_view> asked_headers,
                                                        bool private_network, const CorsContext& context) {
    http::response<http::string_body> reply{http::status::no_content, 11};
    reply.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    if (asked_headers) reply.set(http::field::access_control_allow_headers, *asked_headers);
    if (private_network) reply.set("Access-Control-Allow-Private-Network", "true");
    reply.set(http::field::access_control_max_age, "86400");
    add_cors_headers(context, reply.base());
    return reply;
}

}  // namespace qelt_core::routing
