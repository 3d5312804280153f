/*
 * Checks how the gateway carries requests to an engine and replies back, down to the bytes on the
 * wire. FakeHttpServer plays an engine that sends well-formed replies, while ScriptedEngine sends
 * exact bytes in separate writes, for broken or oddly split chunks. raw_exchange returns the
 * client's side with its framing intact, and http_call is used where only the parsed reply
 * matters. In each test the gateway is given the engine's port before it starts, and the usage
 * samples it reports are read only after wait_samples.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "json/json.hpp"
#include "serve/gateway_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/free_port.hpp"
#include "support/loopback_listener.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qelt_test::FakeHttpServer;
using qelt_test::GatewayHarness;
using qelt_test::http_call;
using qelt_test::Reply;

constexpr std::string_view kChatBody = R"({"model":"qwen","messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kStreamBody = R"({"model":"qwen","stream":true,"messages":[]})";

// Everything the gateway sends on one connection until it closes it (at most ten seconds).
struct RawExchange {
    std::string received;
    // True only if the gateway ended the connection in order; a timeout or a reset leaves it
    // false.
    bool closed = false;
};

// The request goes out as given, so callers can send malformed heads. It must make the gateway
// close, by its version, its Connection header or its refusal, or the read ends only by the
// timeout.
RawExchange raw_exchange(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(request));
    // The limit is for each recv call and starts over with each one; when it runs out, recv
    // returns -1 and the loop ends with what has arrived.
    timeval timeout{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    RawExchange out;
    char scratch[4096];
    for (;;) {
        const auto n = ::recv(socket.native_handle(), scratch, sizeof scratch, 0);
        if (n <= 0) {
            out.closed = n == 0;
            break;
        }
        out.received.append(scratch, static_cast<std::size_t>(n));
    }
    return out;
}

// The head keeps its closing blank line, so head and body together are the whole reply. Both
// helpers expect a reply in which that blank line has arrived.
std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

// The name must be given in lower case, as only the head is lowered. The line break before it and
// the colon after it make it match a whole field name: "content-length" is not found in
// "X-Content-Length: 5".
bool has_field(const std::string& head, std::string_view name) {
    std::string lower;
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char above 127 can be.
    for (const char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(fmt::format("\r\n{}:", name)) != std::string::npos;
}

// An error object as OpenAI-style clients read it: {"error":{"message":"…","type":"…",…}}.
void expect_error_object(std::string_view body) {
    // The ASSERT lines return from this helper only, so the calling test goes on with its next
    // case. They also guard the dereferences below them.
    auto parsed = qelt_core::json::parse_json(body);
    ASSERT_TRUE(parsed) << body;
    const auto* message = parsed->pointer("/error/message");
    const auto* type = parsed->pointer("/error/type");
    ASSERT_TRUE(message && message->as_string()) << body;
    EXPECT_FALSE(message->as_string()->empty()) << body;
    ASSERT_TRUE(type && type->as_string()) << body;
}

// An engine that answers each request with these bytes, one write each and a little apart so
// that the gateway reads them apart, and then closes the connection.
class ScriptedEngine {
public:
    explicit ScriptedEngine(std::vector<std::string> writes) : writes_(std::move(writes)) {}
    // The shutdown wakes a thread blocked in accept, which then fails and ends serve; without it
    // the join could wait forever. A client being served is finished first, since serve looks at
    // the listening socket only between connections. The joinable check covers an engine whose
    // start failed or was not called.
    ~ScriptedEngine() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }

    // A failed assertion leaves only this method, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE as well. The port is stored before the thread begins, and port()
    // gives 0 until then.
    void start() {
        sockaddr_in address{};
        ASSERT_NO_FATAL_FAILURE(qelt_test::listen_on_loopback(fd_, 4, address));
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    std::uint16_t port() const { return port_; }

private:
    // Clients are served one after another, one request to a connection, and the close after the
    // last write is what a gateway sees as an engine breaking off.
    void serve() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            // The request is read to its end first, because closing a socket with unread bytes can
            // reset the connection and lose part of the answer.
            read_request(client);
            for (const auto& bytes : writes_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of
                // a SIGPIPE that would end the test program.
                if (::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
            }
            ::close(client);
        }
    }

    // Looks for the end of the request again after each read, as head and body may arrive in any
    // split. The length is found only under this exact spelling of the header; without it the
    // request counts as ending with its head.
    static void read_request(int client) {
        std::string received;
        char scratch[4096];
        for (;;) {
            const auto end = received.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = received.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the carriage return
                // after the digits.
                const std::size_t length = at == std::string::npos ? 0 : std::stoul(received.substr(at + 16));
                // With the blank line at 96 and a length of 50, the request is complete at 96 + 4
                // + 50 = 150 bytes.
                if (received.size() >= end + 4 + length) return;
            }
            const auto n = ::recv(client, scratch, sizeof scratch, 0);
            if (n <= 0) return;
            received.append(scratch, static_cast<std::size_t>(n));
        }
    }

    std::vector<std::string> writes_;
    int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// An HTTP/1.0 client knows no chunked coding: a streamed reply reaches it unframed and ends
// with the connection; one of a known length keeps its length.
TEST(Relay, AnHttp10ClientGetsAStreamedReplyUnframedUntilTheClose) {
    const std::vector<std::string> events = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
                                             "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n",
                                             "data: [DONE]\n\n"};
    FakeHttpServer engine;
    engine.on("POST", "/v1/chat/completions", Reply::events(events));
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());

    const auto request = fmt::format(
        "POST /v1/chat/completions HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        kStreamBody.size(), kStreamBody);
    const auto exchange = raw_exchange(gateway.port(), request);
    EXPECT_TRUE(exchange.closed);
    const auto head = head_of(exchange.received);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
    EXPECT_FALSE(has_field(head, "transfer-encoding")) << head;
    // With neither a length nor chunks, the close is the only sign of the body's end, which is why
    // the test also requires an orderly close.
    EXPECT_FALSE(has_field(head, "content-length")) << head;
    EXPECT_EQ(body_of(exchange.received), events[0] + events[1] + events[2]);

    // A large reply of a known length, relayed as it comes, still says how long it is.
    engine.on("POST", "/v1/chat/completions", Reply::generated(512 * 1024));
    const auto large = raw_exchange(gateway.port(), fmt::format("POST /v1/chat/completions HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                                                "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                                kChatBody.size(), kChatBody));
    const auto large_head = head_of(large.received);
    EXPECT_TRUE(large_head.starts_with("HTTP/1.0 200")) << large_head;
    EXPECT_FALSE(has_field(large_head, "transfer-encoding")) << large_head;
    EXPECT_NE(large_head.find("Content-Length: 524288"), std::string::npos) << large_head;
    EXPECT_EQ(body_of(large.received), qelt_test::generated_bytes(0, 512 * 1024));
}

// An HTTP/1.1 client is sent the engine's chunks as they came, however they were split across
// reads; a chunk head with extensions goes out bare and the last chunk without trailers, and
// an engine that breaks off mid-chunk or sends a broken chunk leaves the client's reply cut
// off, without a last chunk. The usage tap counts the events' own bytes either way.
TEST(Relay, TheEnginesChunksReachAnHttp11ClientAsTheyCame) {
    const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n";
    const std::string second = "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n";
    const std::string done = "data: [DONE]\n\n";
    // A chunk is its size in hex, a line break, the data and another line break: the 49 bytes of
    // the first event go out after "31", the 14 of the last after "e".
    const auto chunk = [](const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // after the head
        std::string relayed;  // the client's body as it is sent
        std::uint64_t events_with_text;  // whole ones, as the tap counts them
    };
    // The first chunk takes 55 bytes, 4 for its head, 49 of data and 2 for the line break. The
    // second case's cuts therefore fall between the digits of "31", inside the first event,
    // between the carriage return and line feed of the second head (57 and 58), and after one byte
    // of its data. A change to the event texts moves these places.
    const std::string split = chunk(first) + chunk(second) + chunk(done) + "0\r\n\r\n";
    // The [DONE] event has no text and is not counted, so cases with only the first event expect
    // 1. In the break mid-chunk, the second chunk's head and the ten bytes that came are passed
    // on, but its event is not whole and does not count. Nothing of the chunk headed "zz", which
    // is no hex number, reaches the client.
    const std::vector<Case> cases = {
        {"chunks whole, two in one write", {chunk(first) + chunk(second), chunk(done) + "0\r\n\r\n"}, split, 2},
        {"chunks split across reads",
         {split.substr(0, 1), split.substr(1, 20), split.substr(21, 37), split.substr(58, 1), split.substr(59, 1),
          split.substr(60)},
         split, 2},
        {"a chunk head with extensions", {chunk(first), fmt::format("{:x};source=engine\r\n{}\r\n0\r\n\r\n", done.size(), done)},
         chunk(first) + chunk(done) + "0\r\n\r\n", 1},
        {"extensions after a line break still to come",
         {fmt::format("{:x}\r\n{}", first.size(), first), fmt::format("\r\n{:x};a=1\r\n{}\r\n0\r\n\r\n", done.size(), done)},
         chunk(first) + chunk(done) + "0\r\n\r\n", 1},
        {"trailers", {chunk(first) + chunk(done), "0\r\nX-Usage: 5\r\n\r\n"}, chunk(first) + chunk(done) + "0\r\n\r\n", 1},
        {"the last chunk with an extension", {chunk(first), "0;end=1\r\n\r\n"}, chunk(first) + "0\r\n\r\n", 1},
        {"a break mid-chunk", {chunk(first), fmt::format("{:x}\r\n{}", second.size(), second.substr(0, 10))},
         chunk(first) + fmt::format("{:x}\r\n{}", second.size(), second.substr(0, 10)), 1},
        {"a broken chunk head", {chunk(first), "zz\r\nnothing\r\n0\r\n\r\n"}, chunk(first), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> writes = {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"};
        writes.insert(writes.end(), c.writes.begin(), c.writes.end());
        // A new engine and gateway for each case keep the usage sample of one case from being
        // taken for another's.
        ScriptedEngine engine(writes);
        ASSERT_NO_FATAL_FAILURE(engine.start());
        GatewayHarness gateway;
        gateway.serve_locally(engine.port());
        ASSERT_TRUE(gateway.start());
        const auto exchange = raw_exchange(gateway.port(), fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                       "Connection: close\r\nContent-Type: application/json\r\n"
                                                                       "Content-Length: {}\r\n\r\n{}",
                                                                       kStreamBody.size(), kStreamBody));
        EXPECT_TRUE(exchange.closed);
        const auto head = head_of(exchange.received);
        // The status and head have gone out before a later chunk turns out broken, so even the
        // cut-off cases begin with 200; the client can tell only by the missing last chunk.
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
        EXPECT_EQ(body_of(exchange.received), c.relayed);
        // The sample travels apart from the reply and may come after it, so it is waited for
        // before it is taken.
        ASSERT_TRUE(gateway.wait_samples(1));
        EXPECT_EQ(gateway.take_samples().at(0).completion_tokens, c.events_with_text);
    }
}

// A completion of a known length reaches the client whole with its length in one reply, whether
// the engine's connection held all of it at once or it came in many reads; a status without a
// body carries no length.
TEST(Relay, AReplyOfAKnownLengthGoesOutWholeWithItsLength) {
    struct Case {
        const char* name;
        Reply reply;
        std::string body;
        bool length;
    };
    // 200 * 1024 is 204800 bytes: 68 pieces of 3000 and one of 800, with a delay set between them
    // so that the gateway has to read many times.
    Reply pieces = Reply::generated(200 * 1024);
    pieces.piece_size = 3000;
    pieces.piece_delay = std::chrono::milliseconds(1);
    const std::vector<Case> cases = {
        {"small", Reply::json(R"({"choices":[]})"), R"({"choices":[]})", true},
        {"in many reads", pieces, qelt_test::generated_bytes(0, 200 * 1024), true},
        {"no content", Reply::empty(204), "", false},
    };
    FakeHttpServer engine;
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The gateway keeps running while the engine's reply is exchanged, so the cases also
        // follow one another on the same engine destination.
        engine.on("POST", "/v1/chat/completions", c.reply);
        const auto exchange = raw_exchange(gateway.port(), fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                       "Connection: close\r\nContent-Type: application/json\r\n"
                                                                       "Content-Length: {}\r\n\r\n{}",
                                                                       kChatBody.size(), kChatBody));
        const auto head = head_of(exchange.received);
        EXPECT_TRUE(exchange.closed);
        EXPECT_TRUE(has_field(head, "connection")) << head;
        EXPECT_FALSE(has_field(head, "transfer-encoding")) << head;
        EXPECT_EQ(has_field(head, "content-length"), c.length) << head;
        if (c.length) {
            // The line break after the number makes the match exact: a length of 14 would
            // otherwise also be found in 140.
            EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", c.body.size())), std::string::npos) << head;
        }
        EXPECT_EQ(body_of(exchange.received), c.body);
    }
}

// Events the engine writes in a burst are relayed together, each still whole and in order,
// and the usage tap sees every one of them.
TEST(Relay, ABurstOfEventsIsRelayedWholeAndInOrder) {
    std::vector<std::string> events;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        events.push_back(fmt::format("data: {{\"choices\":[{{\"delta\":{{\"content\":\"t{}\"}}}}]}}\n\n", i));
        expected += events.back();
    }
    // This closing event carries no content, so the tap is expected to count 300 and not 301.
    events.push_back("data: [DONE]\n\n");
    expected += events.back();
    FakeHttpServer engine;
    engine.on("POST", "/v1/chat/completions", Reply::events(events));
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());
    // http_call hands back the body with its chunk framing removed, so the comparison below covers
    // the events' bytes and order and leaves open how many chunks the gateway put them in.
    const auto reply = http_call(gateway.port(), "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                                 std::string(kStreamBody));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(reply->body, expected);
    ASSERT_TRUE(gateway.wait_samples(1));
    EXPECT_EQ(gateway.take_samples().at(0).completion_tokens, 300u);
}

// A body whose end cannot be found the way this gateway reads bodies is refused before any
// of it goes upstream, with an error object, and the connection ends after the refusal.
TEST(Relay, RequestsWithTransferCodingsItCannotReadAreRefusedBeforeForwarding) {
    struct Case {
        const char* name;
        std::string framing;  // header lines after Content-Type
        std::string version = "HTTP/1.1";
        unsigned status;
    };
    // The 60 bytes of kChatBody go out as "3c", the data and the last chunk, 71 bytes in all,
    // which is also the Content-Length sent in the case with both headers.
    const std::string chunked_body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", kChatBody.size(), kChatBody);
    // The two 501 cases end in chunked, so the body's end could be found, but another coding lies
    // beneath it; whether the codings share a field makes no difference. The 400 cases have no
    // usable end: chunked is absent or not last, stands beside a length, or comes from HTTP/1.0.
    const std::vector<Case> cases = {
        {"gzip alone", "Transfer-Encoding: gzip\r\n", "HTTP/1.1", 400},
        {"an unknown coding", "Transfer-Encoding: xchunked\r\n", "HTTP/1.1", 400},
        {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1", 501},
        {"gzip in a field of its own", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1", 501},
        {"chunked before gzip", "Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1", 400},
        {"a length beside chunked", fmt::format("Content-Length: {}\r\nTransfer-Encoding: chunked\r\n", chunked_body.size()),
         "HTTP/1.1", 400},
        {"chunked from an HTTP/1.0 client", "Transfer-Encoding: chunked\r\n", "HTTP/1.0", 400},
    };
    FakeHttpServer engine;
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[]})"));
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each framing ends with its own line break, so the one after it forms the blank line that
        // closes the head. No Connection header is sent, so in the HTTP/1.1 cases the close is the
        // gateway's own decision.
        const auto request = fmt::format("POST /v1/chat/completions {}\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/json\r\n{}\r\n{}",
                                         c.version, c.framing, chunked_body);
        const auto exchange = raw_exchange(gateway.port(), request);
        EXPECT_TRUE(exchange.closed);
        const auto head = head_of(exchange.received);
        EXPECT_NE(head.find(fmt::format(" {} ", c.status)), std::string::npos) << head;
        EXPECT_NE(head.find("application/json"), std::string::npos) << head;
        expect_error_object(body_of(exchange.received));
    }
    EXPECT_EQ(engine.request_count(), 0u);

    // The one coding it reads still gets through.
    const auto chunked = raw_exchange(gateway.port(), fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                                  "Content-Type: application/json\r\nConnection: close\r\n"
                                                                  "Transfer-Encoding: chunked\r\n\r\n{}",
                                                                  chunked_body));
    EXPECT_TRUE(chunked.received.starts_with("HTTP/1.1 200")) << chunked.received;
    ASSERT_EQ(engine.request_count(), 1u);
    // The engine sees the plain JSON, without the chunk sizes the client wrapped around it.
    EXPECT_EQ(engine.requests().at(0).body, kChatBody);
}

// Every failure the gateway gives of its own is a complete reply with an error object.
TEST(Relay, TheGatewaysOwnFailuresCarryAnErrorObject) {
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned status;
    };
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    const std::vector<Case> cases = {
        {"unknown path", "GET", "/v2/nothing", {}, "", 404},
        {"not JSON", "POST", "/v1/chat/completions", {{"Content-Type", "text/plain"}}, "hi", 415},
        {"foreign Host", "GET", "/v1/models", {{"Host", "attacker.example"}}, "", 403},
        {"no engine answers", "POST", "/v1/chat/completions", json, std::string(kChatBody), 502},
        {"agent body not JSON", "POST", "/v1/agent/run", json, "{", 400},
    };
    GatewayHarness gateway;
    // Nothing is expected to listen on this port, which gives the 502 case its failure. The other
    // cases are refused before an engine is needed, so their statuses do not depend on it.
    gateway.serve_locally(qelt_test::free_loopback_port());
    ASSERT_TRUE(gateway.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = http_call(gateway.port(), c.method, c.target, c.headers, c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->header("Content-Type"), "application/json");
        expect_error_object(reply->body);
    }
    // Head bytes that are not HTTP get a refusal too, and the connection ends.
    const auto garbage = raw_exchange(gateway.port(), "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n");
    // The Host line above has no colon, so the head cannot be parsed and there is no request to
    // route.
    EXPECT_TRUE(garbage.closed);
    EXPECT_TRUE(garbage.received.starts_with("HTTP/1.1 400")) << garbage.received;
    expect_error_object(body_of(garbage.received));
}

// Completions to the engine reuse one kept-alive connection; one the engine closed while it
// was kept is noticed, and the completion goes once more on a new connection.
TEST(Relay, TheEngineConnectionIsKeptAndAClosedOneIsReplacedWithoutAFailure) {
    FakeHttpServer engine;
    Reply ok = Reply::json(R"({"choices":[{"message":{"content":"hi"}}]})");
    engine.on_sequence("POST", "/v1/chat/completions", {ok, ok, ok});
    qelt_core::serve::GatewayOptions options;
    // With a single loop, all calls are handled in one place, so the count of engine connections
    // does not depend on which loop took a call.
    options.event_loops = 1;
    GatewayHarness gateway(options);
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());
    for (int i = 0; i < 3; ++i) {
        const auto reply = http_call(gateway.port(), "POST", "/v1/chat/completions",
                                     {{"Content-Type", "application/json"}}, std::string(kChatBody));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
    }
    EXPECT_EQ(engine.connection_count(), 1u);

    // The drop meets the first call on the connection kept from the loop above, the situation in
    // which the gateway sends a completion again.
    engine.on_sequence("POST", "/v1/chat/completions", {Reply::dropped(), ok});
    const auto before = engine.request_count();
    for (int i = 0; i < 2; ++i) {
        const auto reply = http_call(gateway.port(), "POST", "/v1/chat/completions",
                                     {{"Content-Type", "application/json"}}, std::string(kChatBody));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u) << reply->body;
    }
    // Two calls make three requests: the first is dropped and sent again, the second goes out
    // once. The sequence lists only two replies, so the test relies on the last one being given
    // again.
    EXPECT_EQ(engine.request_count(), before + 3);
}

}  // namespace
