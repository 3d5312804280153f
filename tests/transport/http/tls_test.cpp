/*
 * Checks which server certificates the client accepts: one from an added authority passes, while
 * an unknown authority or a wrong host name is refused. Each test sends one request through
 * fetch_with to a TLS server. The refusals also check that the server counted no request, so the
 * connection failed before anything was sent.
 */
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/fake_http_server.hpp"
#include "transport/http/client.hpp"

namespace asio = boost::asio;
using namespace qelt_core::transport::http;
using qelt_core::Result;
using qelt_test::FakeHttpServer;
using qelt_test::Reply;

namespace {

// Uses a client that lives for this one call. The optional is filled inside the coroutine, so the
// dereference relies on run_coroutine returning only after the body has finished.
Result<Response> fetch_with(asio::io_context& io, const std::string& url, ClientOptions options) {
    Client client(io.get_executor(), std::move(options));
    std::optional<Result<Response>> result;
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> { result = co_await client.fetch(Request("GET", url)); });
    return std::move(*result);
}

TEST(HttpTls, TrustsTheAddedAuthority) {
    asio::io_context io;
    FakeHttpServer server({.tls = true});
    server.on("GET", "/secure", Reply::text("secret"));
    ClientOptions options;
    options.extra_ca_file = server.ca_file();
    auto result = fetch_with(io, server.url("/secure"), options);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->body, "secret");
    // The host in the URL is the name that the certificate is checked against.
    EXPECT_TRUE(server.url("/secure").starts_with("https://localhost:"));
}

TEST(HttpTls, RefusesAnUnknownAuthority) {
    asio::io_context io;
    FakeHttpServer server({.tls = true});
    server.on("GET", "/secure", Reply::text("secret"));
    // Default options: the missing authority file is the difference from the accepted case.
    auto result = fetch_with(io, server.url("/secure"), {});
    ASSERT_FALSE(result);
    const auto text = result.error().text();
    EXPECT_TRUE(text.starts_with("http: error sending request for url (" + server.url("/secure") + "): ")) << text;
    EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpTls, RefusesACertificateForAnotherName) {
    asio::io_context io;
    FakeHttpServer server({.tls = true, .certificate_host = "other.quorvane.example"});
    server.on("GET", "/secure", Reply::text("secret"));
    ClientOptions options;
    // The authority is accepted here, so only the certificate's name can cause the refusal.
    options.extra_ca_file = server.ca_file();
    auto result = fetch_with(io, server.url("/secure"), options);
    ASSERT_FALSE(result);
    const auto text = result.error().text();
    EXPECT_TRUE(text.starts_with("http: error sending request for url (" + server.url("/secure") + "): ")) << text;
    // The quoted name is the host the client asked for, not the one in the certificate.
    EXPECT_NE(text.find("'localhost'"), std::string::npos) << text;
    EXPECT_NE(text.find("SSL peer certificate or SSH remote key was not OK"), std::string::npos) << text;
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
