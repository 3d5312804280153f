/*
 * Checks which cross-origin headers a normal reply and a preflight reply carry. cors_context takes
 * the Origin out of a request and pairs it with a shared, read-only set of listed origins, and
 * add_cors_headers writes headers from that pair. answer_cors_preflight builds a whole reply from
 * the same context plus the request's own Access-Control-Request fields. An origin is echoed when
 * it is an http loopback address in an accepted spelling or an exact member of the set.
 */
#include <gtest/gtest.h>

#include "routing/cors.hpp"

namespace {

using namespace qelt_core::routing;
namespace http = boost::beast::http;

// Finds the first field with this name, ignoring case. A missing field gives nullopt while an
// empty one gives an empty string, so the two stay distinct in comparisons.
std::optional<std::string> header(const http::fields& fields, std::string_view name) {
    auto found = fields.find(name);
    if (found == fields.end()) return std::nullopt;
    return std::string(found->value());
}

std::size_t header_count(const http::fields& fields, std::string_view name) {
    auto [first, last] = fields.equal_range(name);
    return static_cast<std::size_t>(std::distance(first, last));
}

CorsContext context_for(std::optional<std::string> origin, std::set<std::string> listed = {}) {
    return CorsContext{std::make_shared<const std::set<std::string>>(std::move(listed)), std::move(origin)};
}

TEST(CorsHeaders, OriginTable) {
    const std::set<std::string> listed{"https://app.example.com", "http://kiosk.lan:9000"};
    struct Case {
        std::string origin;
        bool echoed;
    };
    const std::vector<Case> cases{
        {"http://localhost", true},
        {"http://localhost:5173", true},
        {"http://localhost/", true},
        {"http://127.0.0.1:3000", true},
        {"http://127.0.0.1", true},
        {"http://[::1]", true},
        {"http://[::1]:8080", true},
        {"http://[::1]/", false},
        {"http://[::2]", false},
        {"http://[::1]x", false},
        {"http://[0:0:0:0:0:0:0:1]", false},
        {"http://127.0.0.10", false},
        {"https://localhost", false},
        {"HTTP://localhost", false},
        {"http://LOCALHOST", false},
        {"http://localhost.evil.example", false},
        {"http://localhostevil", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://evil.example/http://localhost", false},
        {" http://localhost", false},
        {"null", false},
        {"", false},
        {"https://app.example.com", true},
        {"https://APP.example.com", false},
        {"https://app.example.com/", false},
        {"http://kiosk.lan:9000", true},
        {"http://kiosk.lan", false},
        {std::string("http://localhost\x01", 17), false},
        {"http://localhost\x7f", false},
        {"http://localhost\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        http::fields reply;
        add_cors_headers(context_for(c.origin, listed), reply);
        // Vary is expected for refused origins too, because a cache that stored a reply without it
        // could hand that reply to a page from another origin.
        EXPECT_EQ(header(reply, "Vary"), "Origin") << c.origin;
        EXPECT_EQ(header(reply, "Access-Control-Allow-Origin"), c.echoed ? std::optional(c.origin) : std::nullopt)
            << c.origin;
        EXPECT_FALSE(header(reply, "Access-Control-Allow-Credentials")) << c.origin;
    }
}

TEST(CorsHeaders, NoOriginStillVariesAndUpstreamVaryIsReplaced) {
    http::fields reply;
    // insert() adds a line instead of replacing one, so the reply starts with two Vary lines. The
    // count below is needed because header() would not notice a second line left behind.
    reply.insert(http::field::vary, "Accept-Encoding");
    reply.insert(http::field::vary, "Cookie");
    add_cors_headers(context_for(std::nullopt), reply);
    EXPECT_EQ(header_count(reply, "Vary"), 1u);
    EXPECT_EQ(header(reply, "vary"), "Origin");
    EXPECT_FALSE(header(reply, "Access-Control-Allow-Origin"));
}

TEST(CorsHeaders, ListedOriginsFollowThePublishedSet) {
    http::fields request;
    request.insert(http::field::origin, "https://app.example.com");
    request.insert(http::field::origin, "http://localhost");  // only the first counts
    auto listed = std::make_shared<const std::set<std::string>>(std::set<std::string>{"https://app.example.com"});
    auto context = cors_context(request, listed);
    EXPECT_EQ(context.origin, "https://app.example.com");
    http::fields reply;
    add_cors_headers(context, reply);
    EXPECT_EQ(header(reply, "Access-Control-Allow-Origin"), "https://app.example.com");

    http::fields after_removal;
    add_cors_headers(cors_context(request, std::make_shared<const std::set<std::string>>()), after_removal);
    EXPECT_FALSE(header(after_removal, "Access-Control-Allow-Origin"));
    http::fields without_set;
    // A null set is accepted and acts like an empty one: nothing is listed, and only loopback
    // origins can pass.
    add_cors_headers(cors_context(request, nullptr), without_set);
    EXPECT_FALSE(header(without_set, "Access-Control-Allow-Origin"));
}

TEST(CorsPreflight, FullReplyAndItsOptionalHeaders) {
    struct Case {
        const char* name;
        std::optional<std::string> request_headers;
        std::optional<std::string> private_network;
        bool private_allowed;
    };
    // The private network answer needs the exact value "true"; "TRUE" gets no header. Requested
    // header names come back as the same text, and when none were requested the reply leaves the
    // field out instead of sending it empty.
    const std::vector<Case> cases{
        {"bare", std::nullopt, std::nullopt, false},
        {"asked headers echoed", "content-type, authorization", std::nullopt, false},
        {"private network", std::nullopt, "true", true},
        {"private network in capitals", std::nullopt, "TRUE", false},
        {"private network false", "x-a", "false", false},
    };
    for (const auto& c : cases) {
        http::fields request;
        request.insert(http::field::origin, "http://localhost:5173");
        if (c.request_headers) request.insert("Access-Control-Request-Headers", *c.request_headers);
        if (c.private_network) request.insert("Access-Control-Request-Private-Network", *c.private_network);
        const auto reply = answer_cors_preflight(request, cors_context(request, nullptr));
        EXPECT_EQ(reply.result(), http::status::no_content) << c.name;
        EXPECT_TRUE(reply.body().empty()) << c.name;
        EXPECT_EQ(header(reply, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << c.name;
        // The value is in seconds: 86400 is 24 hours.
        EXPECT_EQ(header(reply, "Access-Control-Max-Age"), "86400") << c.name;
        EXPECT_EQ(header(reply, "Access-Control-Allow-Headers"), c.request_headers) << c.name;
        EXPECT_EQ(header(reply, "Access-Control-Allow-Private-Network"),
                  c.private_allowed ? std::optional<std::string>("true") : std::nullopt)
            << c.name;
        EXPECT_EQ(header(reply, "Vary"), "Origin") << c.name;
        EXPECT_EQ(header(reply, "Access-Control-Allow-Origin"), "http://localhost:5173") << c.name;
    }
}

TEST(CorsPreflight, DisallowedOriginGetsThePreflightWithoutTheEcho) {
    http::fields request;
    request.insert(http::field::origin, "http://localhost.evil.example");
    const auto reply = answer_cors_preflight(request, cors_context(request, nullptr));
    // The refusal is not a status code. The browser blocks the real request because the reply
    // lacks the allow-origin field.
    EXPECT_EQ(reply.result(), http::status::no_content);
    EXPECT_FALSE(header(reply, "Access-Control-Allow-Origin"));
    EXPECT_EQ(header(reply, "Vary"), "Origin");
}

}  // namespace
