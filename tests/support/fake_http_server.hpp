#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http/headers.hpp"

namespace qelt_test {

// One request as the fake server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: origin form ("/a?b=1"), or absolute form through a proxy
    std::string path;    // the target without its query
    qelt_core::transport::http::Headers headers;  // get() ignores case
    std::string body;
};

// How the fake server answers one request. The defaults give a plain 200 with `body`.
struct Reply {
    unsigned status = 200;
    // Sent as given; Content-Length or Transfer-Encoding are added by the server.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Instead of `body`: this many bytes of the generated pattern (generated_bytes), made
    // while sending, so a 1 GiB body costs no memory.
    std::optional<std::uint64_t> generated_length;

    std::chrono::milliseconds delay{0};        // wait before the status line (a slow reply)
    std::chrono::milliseconds piece_delay{0};  // wait between body pieces (a slow body)
    std::size_t piece_size = 256 * 1024;       // the body goes out in pieces of this size
    // Instead of `body` and `piece_size`: the body is these pieces, one write each (server-sent
    // events as an engine streams them).
    std::vector<std::string> pieces;
    // Close the connection after this many body bytes, although the full length was announced.
    std::optional<std::uint64_t> close_after;
    // Send this many body bytes, then nothing more; the connection stays open.
    std::optional<std::uint64_t> stall_after;
    // Close the connection as soon as the request is in, without a reply (a server that
    // drops a kept-alive connection).
    bool drop = false;
    bool chunked = false;    // Transfer-Encoding: chunked instead of Content-Length
    bool no_length = false;  // neither: the body ends when the server closes the connection
    // Answer "Range: bytes=N-" and "bytes=N-M" with 206 and Content-Range (416 past the
    // end), honouring If-Range against `etag`. When false, Range is ignored (200, whole body).
    bool ranges = true;
    std::optional<std::string> etag;  // sent as ETag when set

    static Reply text(std::string body, unsigned status = 200, std::string content_type = "text/plain");
    static Reply json(std::string body, unsigned status = 200);
    static Reply redirect(std::string location, unsigned status = 302);
    static Reply generated(std::uint64_t length);
    static Reply empty(unsigned status);
    static Reply dropped();
    // A chunked "text/event-stream" reply of these events, `gap` apart.
    static Reply events(std::vector<std::string> events, std::chrono::milliseconds gap = std::chrono::milliseconds(0));
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A scripted HTTP/1.1 server on 127.0.0.1 with a thread of its own, for tests. Register
// routes, point the code under test at url(), then look at requests(). Unrouted requests
// get 404. Connections are kept alive between requests. The server stops when destroyed,
// dropping whatever it was still sending.
//
//   FakeHttpServer server;
//   server.on("GET", "/models", Reply::json(R"({"models":[]})"));
//   ... fetch server.url("/models") ...
//   EXPECT_EQ(server.requests().at(0).headers.get("Authorization"), "Bearer k");
//
// TLS mode serves HTTPS with a certificate made at start for `certificate_host`, signed by
// a fresh test authority whose certificate is in ca_file(); url() then names "localhost".
class FakeHttpServer {
public:
    struct Options {
        bool tls = false;
        std::string certificate_host = "localhost";
    };

    FakeHttpServer();
    explicit FakeHttpServer(Options options);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Routes match the method and the path exactly; a new route replaces an older one.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);
    // Successive requests get successive replies; the last one repeats.
    void on_sequence(std::string method, std::string path, std::vector<Reply> replies);

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}{path}", or "https://localhost:{port}{path}" in TLS mode.
    std::string url(std::string_view path = "/") const;
    // The test authority's certificate (PEM) in TLS mode.
    const std::filesystem::path& ca_file() const;

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Blocks until `count` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::size_t connection_count() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The byte at `offset` of every generated body, and `length` of them from `offset` on.
char generated_byte(std::uint64_t offset);
std::string generated_bytes(std::uint64_t offset, std::size_t length);

}  // namespace qelt_test
