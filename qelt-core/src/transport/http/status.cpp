#include <charconv>

#include <fmt/format.h>

#include "transport/http/response.hpp"

namespace qelt_core::transport::http {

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
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

std::optional<CoreError> status_error(unsigned status, std::string_view url) {
    if (status < 400 || status > 599) return std::nullopt;
    const auto reason = reason_phrase(status);
    const auto code = reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
    const auto kind = status < 500 ? "client" : "server";
    return CoreError::http(HttpError{fmt::format("HTTP status {} error ({}) for url ({})", kind, code, url), {}});
}

}  // namespace qelt_core::transport::http
