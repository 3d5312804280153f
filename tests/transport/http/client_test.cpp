/*
 * Runs the HTTP client against a fake server inside the test process and checks both ends of each
 * exchange: the result handed to the caller and the requests the server recorded. A test first
 * registers its replies by method and path, then sends, then compares. The fixture's helper builds
 * a new client for each call, so tests about connection reuse, idling or sharing create one client
 * and keep it for the whole test. Single requests run as a coroutine driven to completion on the
 * fixture's context; the concurrency tests run contexts on threads of their own and wait by
 * joining and counting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_http_server.hpp"
#include "transport/http/client.hpp"

namespace asio = boost::asio;
using namespace qelt_core::transport::http;
using namespace std::chrono_literals;
using qelt_core::ErrorKind;
using qelt_core::Result;
using qelt_test::FakeHttpServer;
using qelt_test::Reply;

namespace {

// Each test gets its own fixture object, so the server's request and connection counts start from
// zero and need no reset.
class HttpClientTest : public ::testing::Test {
protected:
    // Blocks until the reply or error is in. The client lives only for this call, so two calls
    // never share a connection. The coroutine writes to a local by reference, and the dereference
    // at the end relies on run_coroutine having finished it.
    Result<Response> fetch(Request request, ClientOptions options = {}) {
        Client client(io.get_executor(), std::move(options));
        std::optional<Result<Response>> result;
        qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> { result = co_await client.fetch(std::move(request)); });
        return std::move(*result);
    }

    // Looks at success first, because error() has something to report only for a failed result.
    std::string error_text(const Result<Response>& result) { return result ? "(no error)" : result.error().text(); }

    asio::io_context io;
    FakeHttpServer server;
};

TEST_F(HttpClientTest, FetchReturnsStatusHeadersAndBody) {
    Reply reply = Reply::text("hello", 201);
    // The two spellings name one header: both values must be kept, in the order sent, and be found
    // under a third spelling.
    reply.headers.emplace_back("X-Quorvane-Thing", "one");
    reply.headers.emplace_back("x-quorvane-thing", "two");
    server.on("GET", "/hello", reply);

    // The handler is registered without the query, so the server matches on the path alone, while
    // the recorded target and the effective URL keep "?x=1".
    auto result = fetch(Request("GET", server.url("/hello?x=1")));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->status, 201u);
    EXPECT_EQ(result->body, "hello");
    EXPECT_EQ(result->headers.get("content-type"), "text/plain");
    EXPECT_EQ(result->headers.get("CONTENT-LENGTH"), "5");
    EXPECT_EQ(result->content_length(), 5u);
    EXPECT_EQ(result->headers.get_all("X-QUORVANE-THING"), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_FALSE(result->headers.get("missing"));
    EXPECT_EQ(result->effective_url, server.url("/hello?x=1"));
    EXPECT_EQ(server.requests().at(0).target, "/hello?x=1");
}

// A result is an error only when no complete reply came in. A 500 therefore arrives as a value
// with its body, and a caller who wants it treated as a failure asks status_error separately.
TEST_F(HttpClientTest, StatusOfAFailedReplyIsAReplyNotAnError) {
    server.on("GET", "/boom", Reply::text("boom", 500));
    auto result = fetch(Request("GET", server.url("/boom")));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->status, 500u);
    EXPECT_EQ(result->body, "boom");
    EXPECT_EQ(status_error(result->status, server.url("/boom"))->text(),
              "http: HTTP status server error (500 Internal Server Error) for url (" + server.url("/boom") + ")");
}

TEST(HttpStatusText, ReasonPhrasesAreTheStandardOnesAndNoneForOtherNumbers) {
    // Numbers without a standard phrase give an empty string, even inside the 4xx and 5xx ranges.
    // The last entry, 65736, would turn into 200 and yield "OK" if the status were cut to 16 bits.
    const std::pair<unsigned, std::string_view> cases[] = {
        {200, "OK"},       {204, "No Content"},        {404, "Not Found"},  {413, "Payload Too Large"},
        {429, "Too Many Requests"}, {503, "Service Unavailable"}, {507, "Insufficient Storage"},
        {299, ""},         {444, ""},                  {499, ""},           {599, ""},
        {600, ""},         {0, ""},                    {65536 + 200, ""},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
    // With no phrase to show, the parentheses hold the bare number, without a trailing space.
    EXPECT_EQ(status_error(460, "http://h/")->text(), "http: HTTP status client error (460) for url (http://h/)");
    // 399 is the last number below the client errors, so it pins the lower edge: no error is made
    // for it.
    EXPECT_FALSE(status_error(399, "http://h/"));
}

TEST_F(HttpClientTest, SendsOnlyTheCallersHeadersWithAJsonBody) {
    server.on("POST", "/auth/device/code", Reply::json("{}"));
    Request request("POST", server.url("/auth/device/code"));
    // The body is seven bytes long, which is the Content-Length expected below; json_body also
    // sets the content type.
    request.json_body(R"({"a":1})").bearer("secret-key");
    auto result = fetch(std::move(request));
    ASSERT_TRUE(result) << error_text(result);

    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, R"({"a":1})");
    EXPECT_EQ(seen.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(seen.headers.get("Content-Length"), "7");
    EXPECT_EQ(seen.headers.get("Authorization"), "Bearer secret-key");
    // Neither header was set by the caller, so the client must not add one. An Expect header would
    // also make the server's interim answer part of the exchange before the body is sent.
    EXPECT_FALSE(seen.headers.contains("Expect"));
    EXPECT_FALSE(seen.headers.contains("User-Agent"));
}

TEST_F(HttpClientTest, MethodsWithAndWithoutBodies) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        // No value means the header must be absent, which is different from "0": the DELETE
        // without a body sends no length at all, the empty POST sends zero.
        std::optional<std::string_view> content_length;
    };
    const Case cases[] = {
        {"POST", std::nullopt, "0"},   // an empty POST still says how long it is
        {"PUT", std::string("{}"), "2"},
        {"DELETE", std::nullopt, std::nullopt},
        {"PATCH", std::string("x"), "1"},
    };
    for (const auto& c : cases) {
        // All four methods use one path, so the handlers are told apart by method.
        server.on(c.method, "/m", Reply::empty(204));
        Request request(c.method, server.url("/m"));
        if (c.body) request.body = *c.body;
        auto result = fetch(std::move(request));
        ASSERT_TRUE(result) << c.method << ": " << error_text(result);
        EXPECT_EQ(result->status, 204u);
        // The server keeps the requests of earlier cases too; the newest one belongs to this case.
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body.value_or(""));
        EXPECT_EQ(seen.headers.get("Content-Length"), c.content_length) << c.method;
        // No form type invented for a body the caller did not type.
        EXPECT_FALSE(seen.headers.contains("Content-Type")) << c.method;
    }
}

// The reply announces 1048576 bytes that never follow. The client has to report that length and
// still finish with an empty body instead of waiting for the data.
TEST_F(HttpClientTest, HeadRequestReadsNoBody) {
    server.on("HEAD", "/big", Reply::generated(1 << 20));
    auto result = fetch(Request("HEAD", server.url("/big")));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->status, 200u);
    EXPECT_EQ(result->content_length(), 1u << 20);
    EXPECT_TRUE(result->body.empty());
}

TEST_F(HttpClientTest, StreamedUploadWithAndWithoutAKnownLength) {
    for (const bool known : {true, false}) {
        server.on("POST", "/upload", Reply::empty(200));
        // The pieces and the position are shared, so every copy of the callable, such as the one
        // made on assignment to the request, continues from the same place.
        auto pieces = std::make_shared<std::vector<std::string>>(
            std::vector<std::string>{std::string(100000, 'a'), "", std::string(70000, 'b')});
        auto index = std::make_shared<std::size_t>(0);
        // The client pulls the body by calling this repeatedly. The first call gives 100000 bytes
        // and moves the index to 1, the second skips the empty piece and gives 70000 bytes, and
        // the third finds the index at 3 and ends the body.
        auto source = body_source(
            [pieces, index]() -> asio::awaitable<Result<std::string>> {
                // Skip the empty middle piece: an empty piece would end the body.
                while (*index < pieces->size() && (*pieces)[*index].empty()) ++*index;
                // An empty string is the end mark, so it may be returned only once nothing is
                // left.
                if (*index == pieces->size()) co_return std::string();
                co_return (*pieces)[(*index)++];
            },
            known ? std::optional<std::uint64_t>(170000) : std::nullopt);
        Request request("POST", server.url("/upload"));
        request.body = source;
        auto result = fetch(std::move(request));
        ASSERT_TRUE(result) << error_text(result);
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.body, std::string(100000, 'a') + std::string(70000, 'b'));
        if (known) {
            EXPECT_EQ(seen.headers.get("Content-Length"), "170000");
        } else {
            // Without a length up front the end of the body has to be marked in the stream itself,
            // hence chunked encoding.
            EXPECT_EQ(seen.headers.get("Transfer-Encoding"), "chunked");
        }
    }
}

TEST_F(HttpClientTest, AFailingUploadSourceFailsTheRequestWithItsError) {
    server.on("POST", "/upload", Reply::empty(200));
    Request request("POST", server.url("/upload"));
    request.body = body_source([]() -> asio::awaitable<Result<std::string>> {
        // The source fails on its very first call, before it has produced a byte.
        co_return qelt_core::fail(qelt_core::CoreError::io_errno(5));
    });
    auto result = fetch(std::move(request));
    ASSERT_FALSE(result);
    // The source's own error comes through unchanged: it keeps its io kind and gets no "error
    // sending request" wrapper and no URL.
    EXPECT_EQ(result.error().text(), "io: Input/output error (os error 5)");
}

TEST_F(HttpClientTest, FollowsARedirectChain) {
    // The chain mixes a relative location with an absolute one, and a 301 with a 307, so both
    // forms must be resolved against the current URL.
    server.on("GET", "/a", Reply::redirect("/b", 301));
    server.on("GET", "/b", Reply::redirect(server.url("/c"), 307));
    server.on("GET", "/c", Reply::text("landed"));
    auto result = fetch(Request("GET", server.url("/a")));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->status, 200u);
    EXPECT_EQ(result->body, "landed");
    EXPECT_EQ(result->effective_url, server.url("/c"));
    // Only the final reply's headers are reported.
    EXPECT_FALSE(result->headers.contains("Location"));
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(HttpClientTest, TooManyRedirectsIsAnError) {
    server.on("GET", "/loop", Reply::redirect("/loop"));
    Request request("GET", server.url("/loop"));
    // The limit counts followed redirects, not requests: the first request plus three followed
    // ones makes the four seen by the server, and the fourth reply's redirect is the one that
    // fails.
    request.max_redirects = 3;
    auto result = fetch(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Http);
    const auto text = result.error().text();
    EXPECT_TRUE(text.starts_with("http: error following redirect for url (" + server.url("/loop") + "): ")) << text;
    EXPECT_NE(text.find("Maximum (3) redirects followed"), std::string::npos) << text;
    EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(HttpClientTest, RedirectsOffReturnsTheRedirect) {
    server.on("GET", "/a", Reply::redirect("/b"));
    Request request("GET", server.url("/a"));
    // Zero turns following off instead of setting a limit that the first redirect would exceed, so
    // the 302 is a normal reply with its Location readable. The target "/b" has no handler because
    // it is never asked for.
    request.max_redirects = 0;
    auto result = fetch(std::move(request));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->status, 302u);
    EXPECT_EQ(result->headers.get("location"), "/b");
}

TEST_F(HttpClientTest, ConnectionRefusedExplainsItself) {
    // A port that was just free: nothing listens there.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 lets the system choose a free port. The number must be read before the
    // close, since a closed acceptor has no local endpoint to report.
    const auto port = probe.local_endpoint().port();
    probe.close();
    const auto url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    auto result = fetch(Request("GET", url));
    ASSERT_FALSE(result);
    const auto text = result.error().text();
    EXPECT_TRUE(text.starts_with("http: error sending request for url (" + url + "): ")) << text;
    EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
    // 111 is the Linux number for a refused connection, so this text ties the test to Linux. The
    // message carries both the library's general wording and the system's cause.
    EXPECT_NE(text.find("Connection refused (os error 111)"), std::string::npos) << text;
    EXPECT_FALSE(result.error().http_error().causes.empty());
}

TEST_F(HttpClientTest, TotalTimeoutCoversASlowReply) {
    Reply slow = Reply::text("late");
    // The three limits must stay in this order: the 200 ms timeout, the 2 s bound on elapsed time,
    // the 3 s delay. A client that waited for the reply would overrun the bound.
    slow.delay = 3s;
    server.on("GET", "/slow", slow);
    Request request("GET", server.url("/slow"));
    request.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto result = fetch(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const auto text = result.error().text();
    // No part of the reply had arrived when time ran out, so the error speaks of sending the
    // request, not of reading the body.
    EXPECT_TRUE(text.starts_with("http: error sending request for url (")) << text;
    EXPECT_NE(text.find("Timeout was reached"), std::string::npos) << text;
}

TEST_F(HttpClientTest, StallTimeoutEndsATransferThatStopsMoving) {
    Reply stalling = Reply::generated(1 << 20);
    // The server sends 1000 of the 1048576 bytes and then goes silent with the connection open, so
    // only the client's stall timer can end the transfer.
    stalling.stall_after = 1000;
    server.on("GET", "/stall", stalling);
    Request request("GET", server.url("/stall"));
    request.stall_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto result = fetch(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The headers are already in by then, so this counts as a failure to read the body. The text
    // names the configured 300 ms, not the time measured.
    EXPECT_EQ(result.error().text(), "http: error reading response body for url (" + server.url("/stall") +
                                         "): transfer stalled: no data moved for 300 ms");
}

TEST_F(HttpClientTest, SlowButSteadyBodyIsNoStall) {
    Reply steady = Reply::generated(8 * 1024);
    // Eight pieces with 60 ms between them take at least 420 ms, longer than the 250 ms stall
    // limit, though each gap is well below it. The test passes only if arriving data restarts the
    // stall timer.
    steady.piece_size = 1024;
    steady.piece_delay = 60ms;
    server.on("GET", "/steady", steady);
    Request request("GET", server.url("/steady"));
    request.stall_timeout = 250ms;
    auto result = fetch(std::move(request));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->body, qelt_test::generated_bytes(0, 8 * 1024));
}

TEST_F(HttpClientTest, ConnectionClosedMidBodyIsABodyError) {
    Reply cut = Reply::generated(100000);
    // The server promises 100000 bytes and closes after 4000, which leaves the 96000 named in the
    // error. A short body must not pass for a complete one.
    cut.close_after = 4000;
    server.on("GET", "/cut", cut);
    auto result = fetch(Request("GET", server.url("/cut")));
    ASSERT_FALSE(result);
    const auto text = result.error().text();
    EXPECT_TRUE(text.starts_with("http: error reading response body for url (" + server.url("/cut") + "): ")) << text;
    EXPECT_NE(text.find("96000 bytes remaining"), std::string::npos) << text;
}

TEST_F(HttpClientTest, BodiesWithoutLengthAndChunkedBodiesArriveWhole) {
    Reply chunked = Reply::generated(300000);
    chunked.chunked = true;
    // 300000 bytes in pieces of 7000 make 42 full pieces and a last one of 6000, so the end does
    // not fall on a piece boundary.
    chunked.piece_size = 7000;
    server.on("GET", "/chunked", chunked);
    Reply until_close = Reply::generated(300000);
    // Here only the closing of the connection marks the end of the body, so the close has to count
    // as success, unlike a close before an announced length is reached.
    until_close.no_length = true;
    server.on("GET", "/until-close", until_close);
    for (const auto* path : {"/chunked", "/until-close"}) {
        auto result = fetch(Request("GET", server.url(path)));
        ASSERT_TRUE(result) << path << ": " << error_text(result);
        EXPECT_EQ(result->body, qelt_test::generated_bytes(0, 300000)) << path;
        // Neither form announces a size, so content_length has to be empty; it is not filled in
        // from the bytes received.
        EXPECT_FALSE(result->content_length()) << path;
    }
}

TEST_F(HttpClientTest, ReusesItsConnection) {
    server.on("GET", "/again", Reply::text("ok"));
    // Kept connections belong to a client, so this test needs one that outlives the single
    // request.
    Client client(io.get_executor());
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            auto result = co_await client.fetch(Request("GET", server.url("/again")));
            EXPECT_TRUE(result && result->body == "ok");
        }
    });
    EXPECT_EQ(server.connection_count(), 1u);
}

// A quiet spell between two bursts must not cost the second burst its connections.
TEST_F(HttpClientTest, KeepsTheConnectionsOfABurstThroughAQuietSpell) {
    Reply slow = Reply::text("ok");
    slow.delay = 200ms;  // long enough for every request of a burst to be in flight at once
    server.on("GET", "/slow", slow);
    server.on("GET", "/quick", Reply::text("ok"));
    constexpr int kBurst = 8;
    Client client(io.get_executor());
    auto burst = [&] {
        // The detached coroutines write to this local after the outer one has returned, so
        // run_coroutine must keep running the context until they are done too. The count
        // afterwards proves that it did.
        int done = 0;
        qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kBurst; ++i) {
                asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                    auto result = co_await client.fetch(Request("GET", server.url("/slow")));
                    EXPECT_TRUE(result && result->body == "ok");
                    ++done;
                }, asio::detached);
            }
            // Makes the lambda a coroutine: the co_await above belongs to the inner lambda and
            // does not count for this one.
            co_return;
        });
        EXPECT_EQ(done, kBurst);
    };
    burst();
    const auto after_first = server.connection_count();
    // All eight requests overlap during the 200 ms delay, so none can take over another's
    // connection and eight are opened.
    EXPECT_EQ(after_first, static_cast<std::size_t>(kBurst));
    // One request at a time needs a single connection, so the other seven sit unused during this
    // spell. They must survive it.
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kBurst; ++i) {
            auto result = co_await client.fetch(Request("GET", server.url("/quick")));
            EXPECT_TRUE(result && result->body == "ok");
        }
    });
    burst();
    // The second burst again needs eight connections at once; an unchanged total shows that it
    // opened none.
    EXPECT_EQ(server.connection_count(), after_first);
}

// A kept connection may already have been closed by the server, which leaves the client to resend
// or fail. A POST therefore goes on a fresh connection unless the caller says a repeat does no
// harm.
TEST_F(HttpClientTest, PostsReuseAConnectionOnlyWhereAResendIsHarmless) {
    server.on("POST", "/post", Reply::text("ok"));
    Client client(io.get_executor());
    auto post_three = [&](bool resend_allowed) {
        qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                Request request("POST", server.url("/post"));
                request.body = std::string("{}");
                request.resend_allowed = resend_allowed;
                auto result = co_await client.fetch(std::move(request));
                EXPECT_TRUE(result && result->body == "ok");
            }
        });
    };
    // Three POSTs that may not be resent cost three connections, although they run one after
    // another through the same client.
    post_three(false);
    EXPECT_EQ(server.connection_count(), 3u);
    post_three(true);
    // Once resending is allowed, the three requests share one connection: either one left from
    // before, for a total of 3, or one new one, for a total of 4.
    EXPECT_LE(server.connection_count(), 4u);
}

TEST_F(HttpClientTest, InvalidHeaderFieldsAreRefusedBeforeSending) {
    Request request("GET", server.url("/x"));
    // The line break inside the value would end this header and start a second one on the wire, so
    // the field is refused as a whole.
    request.headers.add("X-Evil", "a\r\nInjected: yes");
    auto result = fetch(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("invalid header field `X-Evil`"), std::string::npos);
    // The check runs before anything is sent, so the server never sees the request, not even
    // without the bad field.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, OnlyHttpSchemesAreFetched) {
    // libcurl can read file URLs itself, so the restriction has to come from the client; the
    // refusal is reported as a failed send.
    auto result = fetch(Request("GET", "file:///etc/passwd"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("http: error sending request for url (file:///etc/passwd): "))
        << result.error().text();
}

TEST_F(HttpClientTest, HonoursTheProxyEnvironment) {
    // The fake server plays the proxy; a proxied request carries the absolute target.
    const char* saved = std::getenv("http_proxy");
    // The value is copied because the pointer from getenv may no longer be valid after the setenv
    // below.
    const std::string saved_value = saved ? saved : "";
    ::setenv("http_proxy", server.url("").c_str(), 1);
    server.on("GET", "http://origin.quorvane.example/thing", Reply::text("via proxy"));
    auto result = fetch(Request("GET", "http://origin.quorvane.example/thing"));
    // The environment is restored before the assertions, since a failing ASSERT leaves the test at
    // once and later tests would inherit the proxy.
    if (saved) {
        ::setenv("http_proxy", saved_value.c_str(), 1);
    } else {
        ::unsetenv("http_proxy");
    }
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(server.requests().at(0).target, "http://origin.quorvane.example/thing");
}

TEST_F(HttpClientTest, ABypassingRequestIgnoresTheProxyEnvironment) {
    qelt_test::FakeHttpServer proxy;
    // Declared outside the block so that the results outlive the changed environment and are
    // checked after it is restored.
    std::optional<Result<Response>> direct, proxied;
    {
        qelt_test::EnvGuard env;
        // The no_proxy variables are cleared in both spellings, because an entry covering the
        // server's host would send the second request direct as well.
        env.set("http_proxy", proxy.url("")).unset("no_proxy").unset("NO_PROXY");
        server.on("GET", "/direct", Reply::text("straight"));
        // The same URL is served by both, with different bodies, so the body tells which way a
        // request went.
        proxy.on("GET", server.url("/direct"), Reply::text("via proxy"));
        Request bypassing("GET", server.url("/direct"));
        bypassing.bypass_proxy = true;
        direct = fetch(std::move(bypassing));
        proxied = fetch(Request("GET", server.url("/direct")));
    }
    ASSERT_TRUE(*direct) << error_text(*direct);
    EXPECT_EQ((*direct)->body, "straight");
    ASSERT_TRUE(*proxied) << error_text(*proxied);
    EXPECT_EQ((*proxied)->body, "via proxy");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(proxy.request_count(), 1u);
}

TEST_F(HttpClientTest, ManyCallersOnAThreadPoolShareOneClient) {
    // The reply echoes the caller's own number, so "/n?i=7" gives "7". A reply delivered to the
    // wrong caller shows up as a mismatch.
    server.on("GET", "/n", [](const qelt_test::RecordedRequest& r) { return Reply::text(r.target.substr(r.target.find('=') + 1)); });
    Client client(io.get_executor());
    std::atomic<int> good = 0;
    constexpr int callers = 24;
    for (int i = 0; i < callers; ++i) {
        // Each caller on a strand of its own, not the client's.
        asio::co_spawn(asio::make_strand(io), [&, i]() -> asio::awaitable<void> {
            auto result = co_await client.fetch(Request("GET", server.url("/n?i=" + std::to_string(i))));
            if (result && result->body == std::to_string(i)) ++good;
        }, asio::detached);
    }
    // The callers are queued before the threads start, because run() returns at once when there is
    // no work. The joins then wait until the context has run out of it.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), callers);
}

// A client whose loop one thread runs goes without a strand: its transfers still finish while
// others start on the same loop, and callers on other threads still get their own replies.
TEST_F(HttpClientTest, AClientOnAOneThreadLoopServesCallersOnItsLoopAndOnOthers) {
    server.on("GET", "/n", [](const qelt_test::RecordedRequest& r) {
        // For the target "/n?i=4-5" this is "4-5", the tag that the caller compares with its body.
        const auto n = r.target.substr(r.target.find('=') + 1);
        Reply reply = Reply::text(n);
        // The number after the dash sets a delay of 0, 1 or 2 ms; 5 gives 2. Replies thus finish
        // in a different order than they were asked for.
        reply.delay = std::chrono::milliseconds(std::stoi(n.substr(n.find('-') + 1)) % 3);
        return reply;
    });
    asio::io_context loop{1};
    // Keeps run() from returning before the first request is posted and in the gaps between
    // requests.
    auto loop_work = asio::make_work_guard(loop);
    std::thread loop_thread([&] { loop.run(); });
    ClientOptions options;
    // A promise by the caller that only one thread runs the executor's context. It holds here
    // because loop_thread alone calls run() on this loop.
    options.single_thread = true;
    // Held in an optional so that it can be destroyed at a chosen moment and on the loop's thread,
    // not at the end of the scope on the test's thread.
    std::optional<Client> client(std::in_place, loop.get_executor(), options);

    constexpr int chains = 12;
    constexpr int per_chain = 6;
    std::atomic<int> good = 0;
    std::atomic<int> done = 0;
    // On the loop: each caller starts its next request as soon as the last one is in.
    for (int c = 0; c < chains; ++c) {
        asio::co_spawn(loop, [&, c]() -> asio::awaitable<void> {
            for (int k = 0; k < per_chain; ++k) {
                const auto tag = std::to_string(c) + "-" + std::to_string(k);
                auto result = co_await client->fetch(Request("GET", server.url("/n?i=" + tag)));
                if (result && result->body == tag) ++good;
            }
            ++done;
        }, asio::detached);
    }
    // Elsewhere: callers on a pool of their own, reading streamed replies.
    for (int c = chains; c < 2 * chains; ++c) {
        asio::co_spawn(io, [&, c]() -> asio::awaitable<void> {
            for (int k = 0; k < per_chain; ++k) {
                const auto tag = std::to_string(c) + "-" + std::to_string(k);
                auto response = co_await client->stream(Request("GET", server.url("/n?i=" + tag)));
                // A failed stream is not counted as good, but the chain goes on and still reports
                // itself done, so a failure shows in the total and does not stall the wait below.
                if (!response) continue;
                auto body = co_await response->read_body(1024);
                if (body && *body == tag) ++good;
            }
            ++done;
        }, asio::detached);
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < 3; ++t) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
    // The joins cover only the callers on the pool. The chains on the loop are waited for by
    // polling, for 3000 sleeps of 10 ms or about 30 s, so a hang ends in a failed count.
    for (int i = 0; i < 3000 && done.load() < 2 * chains; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 2 * chains);
    // 24 chains of 6 requests make 144 replies, each with the right tag.
    EXPECT_EQ(good.load(), 2 * chains * per_chain);
    // The client goes on its own loop's thread, as the transfers it may still hold do.
    asio::post(loop, [&] { client.reset(); });
    // Released only after the reset is posted: run() still carries that out, then returns when no
    // work is left, which lets the join finish.
    loop_work.reset();
    loop_thread.join();
}

}  // namespace

namespace {

// Searches the list of files mapped into this process, which Linux offers under /proc. It sees
// libcurl only as a shared library, and an unreadable list counts as not mapped.
bool libcurl_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libcurl") != std::string::npos) return true;
    return false;
}

}  // namespace

// The run of the context ends only once the idle client let go, which is when libcurl must
// be gone from the process; the next request opens it again.
TEST_F(HttpClientTest, AnIdleClientLetsTheHttpLibraryGoAndTheNextRequestOpensItAgain) {
    server.on("GET", "/a", Reply::text("one"));
    ClientOptions options;
    options.close_after_idle = 20ms;
    Client client(io.get_executor(), options);
    // The second round starts with the library already unloaded, so it shows that the same client
    // can load it again.
    for (int round = 0; round < 2; ++round) {
        std::optional<Result<Response>> result;
        bool mapped_while_in_use = false;
        qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
            result = co_await client.fetch(Request("GET", server.url("/a")));
            // Taken straight after the reply, with no suspension in between, so the idle period
            // has had no chance to run out on this context.
            mapped_while_in_use = libcurl_mapped();
        });
        ASSERT_TRUE(*result) << error_text(*result);
        EXPECT_EQ((*result)->body, "one");
        EXPECT_TRUE(mapped_while_in_use) << "round " << round;
        EXPECT_FALSE(libcurl_mapped()) << "round " << round;
    }
}
