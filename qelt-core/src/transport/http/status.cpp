/*
 * Interprets the status and length parts of an HTTP reply. The length comes from the header fields
 * and is absent when it cannot be relied on, while a status code yields a phrase and, from 400 to
 * 599, an error whose text is built around that phrase.
 */
#include <charconv>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "transport/http/response.hpp"

namespace qelt_core::transport::http {

// The whole value must be decimal digits: "12ab" stops parsing early, "-1" never starts, and a
// number beyond 64 bits sets `ec`, so all three give nullopt rather than a partial length.
std::optional<std::uint64_t> content_length_of(const Headers& headers) {
    // A chunked body's length is what arrives, whatever Content-Length says.
    if (headers.contains("Transfer-Encoding")) return std::nullopt;
    auto value = headers.get("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

std::optional<std::uint64_t> Response::content_length() const { return content_length_of(headers); }

std::string_view reason_phrase(unsigned status) {
    namespace beast_http = boost::beast::http;
    // Beast's table holds the registered codes and three that only nginx and some proxies send
    // (444, 499, 599); those have no standard phrase.
    const bool nginx_only = status == 444 || status == 499 || status == 599;
    if (status > 999 || nginx_only || beast_http::int_to_status(status) == beast_http::status::unknown) return {};
    const auto phrase = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
    return {phrase.data(), phrase.size()};
}

// 404 gives "HTTP status client error (404 Not Found) for url (...)"; 599 has no phrase, so the
// brackets hold only the number.
std::optional<CoreError> status_error(unsigned status, std::string_view url) {
    if (status < 400 || status > 599) return std::nullopt;
    const auto reason = reason_phrase(status);
    const auto code = reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
    const auto kind = status < 500 ? "client" : "server";
    return CoreError::http(HttpError{fmt::format("HTTP status {} error ({}) for url ({})", kind, code, url), {}});
}

}  // namespace qelt_core::transport::http
