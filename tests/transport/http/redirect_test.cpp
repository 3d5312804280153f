/*
 * Checks what the client refuses to do on its own: follow a redirect that leaks a body or drops
 * encryption, send a POST twice, or accept a certificate from an unknown issuer. The redirect rule
 * is first tested as a plain function on pairs of URLs, then through real exchanges in which two
 * fake servers act as two origins. In those, the request count of the second server is the
 * evidence, since a refusal must come before anything reaches it. The retry tests keep one client
 * across requests, because only then is there a connection to reuse.
 */
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/env_guard.hpp"
#include "support/fake_http_server.hpp"
#include "support/file_text.hpp"
#include "support/test_certificates.hpp"
#include "transport/http/client.hpp"

namespace asio = boost::asio;
using namespace qelt_core::transport::http;
using qelt_core::ErrorKind;
using qelt_core::Result;
using qelt_test::FakeHttpServer;
using qelt_test::Reply;

namespace {

// Uses a new client for each call, built after the caller has prepared the environment and
// options. It takes the context as an argument because these tests have no fixture.
Result<Response> fetch_with(asio::io_context& io, Request request, ClientOptions options = {}) {
    Client client(io.get_executor(), std::move(options));
    std::optional<Result<Response>> result;
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> { result = co_await client.fetch(std::move(request)); });
    return std::move(*result);
}

std::string error_text(const Result<Response>& result) { return result ? "(no error)" : result.error().text(); }

}  // namespace

// The rule returns nothing when the redirect may be followed, and otherwise a reason together with
// the resolved location.
TEST(HttpRedirectRule, JudgesEachRedirectByOriginSchemeAndBody) {
    const auto any = RedirectScope::AnyOrigin;
    const auto same = RedirectScope::SameOrigin;
    struct Case {
        std::string from;
        std::string location;
        bool body;
        RedirectScope scope;
        std::optional<std::string> refused;  // the reason, none when followed
        // Filled in only for refused cases; the followed ones never read it.
        std::string target = "";              // the resolved location named in a refusal
    };
    const Case cases[] = {
        {"https://a.example/x", "/y", false, same, std::nullopt},
        {"https://a.example/x", "https://A.EXAMPLE:443/y", true, same, std::nullopt},
        {"http://a.example/x", "http://a.example:80/y", true, same, std::nullopt},
        {"https://a.example/x", "https://b.example/y", false, any, std::nullopt},
        {"http://a.example/x", "https://b.example/y", false, any, std::nullopt},
        {"https://a.example/x", "https://b.example/y", false, same, "another origin", "https://b.example/y"},
        {"https://a.example/x", "https://a.example:8443/y", false, same, "another origin", "https://a.example:8443/y"},
        {"http://a.example/x", "https://a.example/y", false, same, "another origin", "https://a.example/y"},
        {"https://a.example/x", "https://b.example/y", true, any, "another origin with the request body",
         "https://b.example/y"},
        {"https://a.example/x", "http://a.example/y", false, any, "https to http", "http://a.example/y"},
        {"https://a.example/x", "//b.example/y", false, any, std::nullopt},
        {"https://a.example/x/z", "../up", false, same, std::nullopt},
        {"https://a.example/x", "http://a.example:443/y", false, any, "https to http", "http://a.example:443/y"},
    };
    for (const auto& c : cases) {
        auto refusal = judge_redirect(c.from, c.location, c.body, c.scope);
        if (!c.refused) {
            EXPECT_FALSE(refusal) << c.from << " -> " << c.location << ": " << refusal->reason;
            continue;
        }
        // Has to stop the test on failure, because the next lines dereference the refusal.
        ASSERT_TRUE(refusal) << c.from << " -> " << c.location;
        EXPECT_EQ(refusal->reason, *c.refused) << c.location;
        EXPECT_EQ(refusal->location, c.target) << c.location;
    }
}

TEST(HttpRedirect, ABodyIsNeverResentToAnotherOrigin) {
    asio::io_context io;
    FakeHttpServer origin, elsewhere;
    elsewhere.on("POST", "/collect", Reply::text("got it"));
    // A 307 keeps the method and body, so following it would hand the registration key to the
    // second server.
    origin.on("POST", "/register", Reply::redirect(elsewhere.url("/collect"), 307));
    Request request("POST", origin.url("/register"));
    request.json_body(R"({"registration_key":"rk-secret"})");
    auto result = fetch_with(io, std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Http);
    // The error names the URL that was asked for as well as the refused target, so both ends of
    // the redirect can be read from the text.
    EXPECT_EQ(result.error().text(), "http: error following redirect for url (" + origin.url("/register") +
                                         "): refused redirect to " + elsewhere.url("/collect") +
                                         " (another origin with the request body)");
    // Zero requests show that the target was judged before it was contacted, not after the body
    // had gone out.
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(HttpRedirect, ADownloadFollowsAnotherOriginWithoutTheKey) {
    asio::io_context io;
    FakeHttpServer store, signed_host;
    signed_host.on("GET", "/blob", Reply::text("bytes"));
    // The redirect has no body to leak and the request sets no scope, so it may go to another
    // origin. The query of the new URL is passed along as given.
    store.on("GET", "/models/m.gguf", Reply::redirect(signed_host.url("/blob?sig=1"), 302));
    Request request("GET", store.url("/models/m.gguf"));
    request.bearer("device-key");
    auto result = fetch_with(io, std::move(request));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->body, "bytes");
    // Stops the test if nothing arrived, since the next line reads the first recorded request.
    ASSERT_EQ(signed_host.request_count(), 1u);
    // The bearer key was meant for the first server only and must be dropped when the origin
    // changes.
    EXPECT_FALSE(signed_host.requests().at(0).headers.contains("Authorization"));
}

TEST(HttpRedirect, SameOriginScopeRefusesAnotherHostAndFollowsItsOwn) {
    asio::io_context io;
    FakeHttpServer origin, elsewhere;
    elsewhere.on("GET", "/status", Reply::text("theirs"));
    // A relative location stays on the same server, so even the narrow scope follows it.
    origin.on("GET", "/moved", Reply::redirect("/here", 308));
    origin.on("GET", "/here", Reply::text("ours"));
    origin.on("GET", "/away", Reply::redirect(elsewhere.url("/status"), 302));

    Request own("GET", origin.url("/moved"));
    own.redirect_scope = RedirectScope::SameOrigin;
    auto followed = fetch_with(io, std::move(own));
    ASSERT_TRUE(followed) << error_text(followed);
    EXPECT_EQ(followed->body, "ours");

    Request away("GET", origin.url("/away"));
    // The request is a GET without a body, which the wider scope would let through; only this
    // setting makes the redirect fail.
    away.redirect_scope = RedirectScope::SameOrigin;
    auto refused = fetch_with(io, std::move(away));
    ASSERT_FALSE(refused);
    EXPECT_NE(error_text(refused).find("refused redirect to " + elsewhere.url("/status") + " (another origin)"),
              std::string::npos)
        << error_text(refused);
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(HttpRedirect, NothingFollowsFromHttpsToHttp) {
    asio::io_context io;
    FakeHttpServer secure({.tls = true});
    FakeHttpServer clear;
    clear.on("GET", "/file", Reply::text("in the clear"));
    secure.on("GET", "/file", Reply::redirect(clear.url("/file"), 301));
    ClientOptions options;
    // The TLS server's certificate comes from its own authority. Without this file the handshake
    // would fail and the redirect would never be read.
    options.extra_ca_file = secure.ca_file();
    auto result = fetch_with(io, Request("GET", secure.url("/file")), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "http: error following redirect for url (" + secure.url("/file") +
                                         "): refused redirect to " + clear.url("/file") + " (https to http)");
    // The plain server has a working handler for the path, so a count of zero means the client
    // stopped, not that the target was unable to answer.
    EXPECT_EQ(clear.request_count(), 0u);
}

TEST(HttpRetry, APostIsSentAtMostOnceWhenTheServerDropsTheConnection) {
    asio::io_context io;
    FakeHttpServer server;
    server.on("GET", "/warm", Reply::text("ok"));
    // The first POST loses its connection without a reply and a second one would succeed. A silent
    // resend would therefore show up as a successful result.
    server.on_sequence("POST", "/token", {Reply::dropped(), Reply::json(R"({"access_token":"t"})")});
    Client client(io.get_executor());
    std::optional<Result<Response>> warm, post;
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        // Leaves a kept-alive connection in the client, so the POST that follows runs under the
        // condition in which an HTTP library is most likely to retry by itself.
        warm = co_await client.fetch(Request("GET", server.url("/warm")));
        Request request("POST", server.url("/token"));
        request.json_body(R"({"device_code":"dc"})");
        post = co_await client.fetch(std::move(request));
    });
    ASSERT_TRUE(*warm) << error_text(*warm);
    ASSERT_FALSE(*post) << "the dropped POST was sent again";
    EXPECT_EQ(post->error().kind(), ErrorKind::Http);
    std::size_t posts = 0;
    // The warming GET is recorded too, so only POSTs are added up, each comparison counting as 0
    // or 1.
    for (const auto& seen : server.requests()) posts += seen.method == "POST";
    EXPECT_EQ(posts, 1u);
}

TEST(HttpRetry, IdempotentRequestsStillShareAKeptAliveConnection) {
    asio::io_context io;
    FakeHttpServer server;
    server.on("GET", "/a", Reply::text("a"));
    server.on("PUT", "/b", Reply::text("b"));
    Client client(io.get_executor());
    qelt_test::run_coroutine(io, [&]() -> asio::awaitable<void> {
        // Six requests alternate between GET and PUT. A PUT has the same effect when repeated, so
        // it may use a kept connection without the caller setting resend_allowed, even though it
        // carries a body.
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(co_await client.fetch(Request("GET", server.url("/a"))));
            Request put("PUT", server.url("/b"));
            put.json_body("{}");
            EXPECT_TRUE(co_await client.fetch(std::move(put)));
        }
    });
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpTrust, TheCertificateFileAndFolderOfTheEnvironmentAreTrusted) {
    FakeHttpServer server({.tls = true});
    server.on("GET", "/secure", Reply::text("secret"));
    const std::string ca_pem = qelt_test::read_file(server.ca_file());
    qelt_test::TempDir folder;
    // OpenSSL finds certificates in a folder by a file name derived from a hash of the subject, so
    // the file would be overlooked under an ordinary name.
    qelt_test::write_file(folder.path() / qelt_test::hashed_certificate_name(ca_pem), ca_pem);
    qelt_test::TempDir empty_folder;

    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> dir;
        bool trusted;
    };
    // The first case shows that the server is not trusted by default, which gives the two trusted
    // cases their meaning. The last names a missing file and an empty folder: the request must
    // fail, not go through unverified.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},
        {server.ca_file().string(), std::nullopt, true},
        {std::nullopt, folder.path().string(), true},
        {(empty_folder.path() / "none.pem").string(), empty_folder.path().string(), false},
    };
    for (const auto& c : cases) {
        // Created inside the loop so that the settings of one case do not carry over into the
        // next; the client is built afterwards and so sees them.
        qelt_test::EnvGuard env;
        env.put("SSL_CERT_FILE", c.file).put("SSL_CERT_DIR", c.dir);
        asio::io_context io;
        auto result = fetch_with(io, Request("GET", server.url("/secure")));
        // The error text is also printed when a case succeeds against expectation, which is why
        // the helper has to cope with a result that holds no error.
        EXPECT_EQ(result.has_value(), c.trusted) << c.file.value_or("-") << " " << c.dir.value_or("-") << ": "
                                                  << error_text(result);
    }
}
