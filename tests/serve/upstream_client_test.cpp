#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "serve/upstream_client.hpp"
#include "support/async_run.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace serve = qelt_core::serve;
namespace http = qelt_core::transport::http;
using namespace asio::experimental::awaitable_operators;
using qelt_test::FakeHttpServer;
using qelt_test::Reply;

// The whole body of one exchange, or "<failed>".
asio::awaitable<std::string> fetch(serve::UpstreamClient& client, http::Request request) {
    auto reply = co_await client.send(request);
    if (!reply) co_return "<failed>";
    std::string body;
    for (;;) {
        auto piece = co_await reply->next_view();
        if (!piece) co_return "<failed>";
        if (piece->empty()) break;
        body += *piece;
    }
    co_return body;
}

// Connections are kept up to the cap, reused, and one whose reply was let go before its end
// is not kept; a request that may not go out twice never takes a kept connection.
TEST(UpstreamClient, KeepsUpToItsCapOfConnectionsAndOnlyThoseItReadToTheEnd) {
    FakeHttpServer engine;
    Reply slow = Reply::json(R"({"data":[]})");
    slow.delay = std::chrono::milliseconds(100);
    engine.on("GET", "/v1/models", slow);
    engine.on("GET", "/large", Reply::generated(4 * 1024 * 1024));
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[]})"));
    qelt_test::run_async([&]() -> asio::awaitable<void> {
        serve::UpstreamClientOptions options;
        options.idle_per_destination = 2;
        auto client = std::make_unique<serve::UpstreamClient>(co_await asio::this_coro::executor, options);
        const http::Request list("GET", engine.url("/v1/models"));

        // Three at once need three connections; two of them are kept.
        auto [a, b, c] = co_await (fetch(*client, list) && fetch(*client, list) && fetch(*client, list));
        EXPECT_EQ(a, R"({"data":[]})");
        EXPECT_EQ(b, a);
        EXPECT_EQ(c, a);
        EXPECT_EQ(engine.connection_count(), 3u);
        EXPECT_EQ(client->idle_connections(), 2u);
        EXPECT_EQ(co_await fetch(*client, list), a);
        EXPECT_EQ(engine.connection_count(), 3u);

        // A reply dropped halfway leaves its connection closed, not kept.
        {
            auto large = co_await client->send(http::Request("GET", engine.url("/large")));
            EXPECT_TRUE(large);
            if (large) {
                EXPECT_EQ(large->content_length(), 4u * 1024 * 1024);
            }
        }
        EXPECT_EQ(client->idle_connections(), 1u);

        http::Request once("POST", engine.url("/v1/chat/completions"));
        once.body = std::string(R"({"model":"m"})");
        EXPECT_EQ(co_await fetch(*client, once), R"({"choices":[]})");
        EXPECT_EQ(engine.connection_count(), 4u);
        EXPECT_EQ(engine.requests().back().body, R"({"model":"m"})");

        // No proxy, no redirect: a 302 is a reply like any other.
        engine.on("GET", "/moved", Reply::redirect("http://127.0.0.1:1/elsewhere"));
        auto moved = co_await client->send(http::Request("GET", engine.url("/moved")));
        EXPECT_TRUE(moved && moved->status() == 302u && moved->header("location") == "http://127.0.0.1:1/elsewhere");
        client.reset();
    });
}

// What is not a plain HTTP URL, and a header that would split the request, fail before any
// byte is sent.
TEST(UpstreamClient, RefusesWhatItCannotSendSafely) {
    FakeHttpServer engine;
    qelt_test::run_async([&]() -> asio::awaitable<void> {
        serve::UpstreamClient client(co_await asio::this_coro::executor);
        EXPECT_FALSE(co_await client.send(http::Request("GET", "https://127.0.0.1:1/v1/models")));
        EXPECT_FALSE(co_await client.send(http::Request("GET", "http://user@127.0.0.1:1/")));
        http::Request split("GET", engine.url("/v1/models"));
        split.headers.add("Authorization", "Bearer x\r\nX-Injected: 1");
        EXPECT_FALSE(co_await client.send(split));
    });
    EXPECT_EQ(engine.request_count(), 0u);
    EXPECT_FALSE(serve::is_plain_http_url("https://example.invalid/"));
    EXPECT_TRUE(serve::is_plain_http_url("http://[::1]:8100/v1/models"));
}

// A request of borrowed texts goes out only when no text could end its line early or start
// a header of its own; each refused one fails before any byte is sent.
TEST(UpstreamClient, SendsABorrowedRequestOnlyWhenNoTextCouldSplitIt) {
    struct Case {
        const char* name;
        std::string_view method;
        std::string_view header_name;
        std::string_view header_value;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"plain texts", "POST", "Authorization", "Bearer x", true},
        {"a line feed in a value", "POST", "Authorization", "Bearer x\nX-Injected: 1", false},
        {"a carriage return in a value", "POST", "Authorization", "Bearer x\rX-Injected: 1", false},
        {"a line break in a name", "POST", "X-A\r\nX-Injected", "1", false},
        {"a colon in a name", "POST", "X-Injected:1", "1", false},
        {"an empty name", "POST", "", "1", false},
        {"a space in the method", "POST /x", "Authorization", "Bearer x", false},
        {"a line break in the method", "POST\r\n", "Authorization", "Bearer x", false},
    };
    FakeHttpServer engine;
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[]})"));
    const std::string url = engine.url("/v1/chat/completions");
    std::size_t expected_requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qelt_test::run_async([&]() -> asio::awaitable<void> {
            serve::UpstreamClient client(co_await asio::this_coro::executor);
            const serve::UpstreamHeader header{c.header_name, c.header_value};
            const serve::UpstreamRequest request{c.method, url, std::span(&header, 1), R"({"model":"m"})"};
            auto reply = co_await client.send(request);
            EXPECT_EQ(reply.has_value(), c.sent);
            if (reply) {
                EXPECT_EQ(reply->status(), 200u);
                while (true) {
                    auto piece = co_await reply->next_view();
                    if (!piece || piece->empty()) break;
                }
            }
        });
        if (c.sent) ++expected_requests;
        EXPECT_EQ(engine.request_count(), expected_requests);
    }
}

}  // namespace
