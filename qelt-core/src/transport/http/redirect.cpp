/*
 * Decides whether one redirect may be followed: both URLs are parsed, the location is resolved
 * against the answering URL, and the two normalised origins are compared. An empty result means
 * the redirect may be followed.
 */
#include "transport/http/redirect.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qelt_core::transport::http {

namespace urls = boost::urls;

namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Origin origin_of(const urls::url_view& url) {
    // Scheme and host are lowercased and the host is percent-decoded first, so spelling
    // differences alone do not make two origins differ.
    Origin origin{lower(url.scheme()), lower(url.encoded_host().decode()), std::string(url.port())};
    // An explicit default port names the same origin as none.
    if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : origin.scheme == "http" ? "80" : "";
    return origin;
}

}  // namespace

std::optional<RedirectRefusal> judge_redirect(std::string_view from, std::string_view location, bool carries_body,
                                              RedirectScope scope) {
    auto base = urls::parse_uri(from);
    auto reference = urls::parse_uri_reference(location);
    if (!base || !reference) return RedirectRefusal{std::string(location), "not a URL"};
    urls::url target;
    // A relative location takes its missing parts from `base`, so a bare path keeps the scheme,
    // host and port and counts as the same origin.
    if (auto resolved = urls::resolve(*base, *reference, target); !resolved)
        return RedirectRefusal{std::string(location), "not a URL"};
    const Origin was = origin_of(*base);
    const Origin next = origin_of(target);
    std::string where(target.buffer());
    // Tested before the scope, so it holds for `AnyOrigin` too. Going from http to https passes
    // here but still changes origin, since the scheme differs and the default port goes from 80 to
    // 443.
    if (was.scheme == "https" && next.scheme != "https") return RedirectRefusal{std::move(where), "https to http"};
    const bool same_origin = was.scheme == next.scheme && was.host == next.host && was.port == next.port;
    if (same_origin) return std::nullopt;
    if (scope == RedirectScope::SameOrigin) return RedirectRefusal{std::move(where), "another origin"};
    if (carries_body) return RedirectRefusal{std::move(where), "another origin with the request body"};
    return std::nullopt;
}

}  // namespace qelt_core::transport::http
