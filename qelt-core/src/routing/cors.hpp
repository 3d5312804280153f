#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

// The cross-origin rules of the local API: which browser pages may read its replies, and the
// answer to a preflight. Origins are compared exactly, never by prefix or letter case, and the
// gateway never answers with a wildcard or allows credentials.
namespace qelt_core::routing {

using SharedOrigins = std::shared_ptr<const std::set<std::string>>;

// Built once per request.
struct CorsContext {
    SharedOrigins allowed_origins;      // the serving pipelines' `origins`, exactly as listed; may be null
    std::optional<std::string> origin;  // the request's first Origin header, raw bytes
};

// The context of a request: its first Origin header and the current origin set.
template <typename Fields>
CorsContext cors_context(const Fields& request_headers, SharedOrigins allowed_origins) {
    CorsContext context{std::move(allowed_origins), std::nullopt};
    if (auto found = request_headers.find(boost::beast::http::field::origin); found != request_headers.end())
        context.origin = std::string(found->value());
    return context;
}

// Whether the origin may read replies: listed exactly, or a plain-http loopback origin
// (localhost, 127.0.0.1 or [::1], with or without a port).
bool is_allowed_origin(const CorsContext& context, std::string_view origin);
bool is_loopback_origin(std::string_view origin);

// Header text holds tabs and the printable ASCII range only; anything else is not echoed
// or trusted.
bool is_header_text(std::string_view text);

// The request's origin when a reply echoes it in "Access-Control-Allow-Origin": an allowed
// origin written in header text.
std::optional<std::string_view> echoed_origin(const CorsContext& context);

// Sets "Vary: Origin" on every reply (replacing any upstream Vary) and echoes an allowed origin
// in "Access-Control-Allow-Origin".
void add_cors_headers(const CorsContext& context, boost::beast::http::fields& reply_headers);

// The 204 reply to an OPTIONS request that asked for those headers (its
// Access-Control-Request-Headers) and for private-network access or not, whatever its path.
boost::beast::http::response<boost::beast::http::string_body> answer_cors_preflight(
    std::optional<std::string_view> asked_headers, bool private_network, const CorsContext& context);

// The 204 reply to any OPTIONS request, whatever its path.
template <typename Fields>
boost::beast::http::response<boost::beast::http::string_body> answer_cors_preflight(const Fields& request_headers,
                                                                                     const CorsContext& context) {
    std::optional<std::string_view> asked;
    if (auto found = request_headers.find(boost::beast::http::field::access_control_request_headers);
        found != request_headers.end())
        asked = std::string_view(found->value().data(), found->value().size());
    const auto private_network = request_headers.find("Access-Control-Request-Private-Network");
    return answer_cors_preflight(asked, private_network != request_headers.end() && private_network->value() == "true",
                                 context);
}

}  // namespace qelt_core::routing
