#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "serve/gateway_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qelt_test::GatewayHarness;
using qelt_test::http_call;

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
}

// Reads until the peer closes; false when that takes longer than the limit.
bool closed_within(tcp::socket& socket, std::chrono::milliseconds limit) {
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char scratch[4096];
    for (;;) {
        const auto n = ::recv(socket.native_handle(), scratch, sizeof scratch, 0);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Raises the soft descriptor limit for the test and puts it back afterwards.
class DescriptorLimit {
public:
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool set(rlim_t soft) {
        rlimit wanted = saved_;
        wanted.rlim_cur = std::min(soft, saved_.rlim_max);
        return wanted.rlim_cur == soft && ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
    }

private:
    rlimit saved_{};
};

int open_descriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(HostileClients, ASlowHeadIsDroppedAfterTheHeadTimeout) {
    qelt_core::serve::GatewayOptions options;
    options.limits.head_timeout = std::chrono::milliseconds(300);
    GatewayHarness gateway(options);
    ASSERT_TRUE(gateway.start());
    asio::io_context io;
    auto slow = connect_to(io, gateway.port());
    asio::write(slow, asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\nHost: 127")));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_within(slow, std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
}

TEST(HostileClients, AClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
    qelt_test::FakeHttpServer engine;
    // Far more than could be read in the test's time: only a drop ends it.
    engine.on("POST", "/v1/chat/completions", qelt_test::Reply::generated(64ull << 30));
    qelt_core::serve::GatewayOptions options;
    options.limits.write_timeout = std::chrono::milliseconds(300);
    GatewayHarness gateway(options);
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());
    asio::io_context io;
    auto client = connect_to(io, gateway.port());
    const std::string body = R"({"model":"m","messages":[]})";
    asio::write(client, asio::buffer(qelt_test::raw_chat_request(body)));
    // Reads what has come only once a second, so each of the gateway's writes in between
    // waits far longer than its limit; the end of the reply shows the drop.
    bool dropped = false;
    char scratch[64 * 1024];
    for (int round = 0; round < 20 && !dropped; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (;;) {
            const auto n = ::recv(client.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
            if (n > 0) continue;
            dropped = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
    }
    EXPECT_TRUE(dropped);
}

TEST(HostileClients, TwoThousandIdleConnectionsDoNotStopANewClient) {
    DescriptorLimit limit;
    if (!limit.set(8192)) GTEST_SKIP() << "the descriptor limit cannot be raised to 8192 for 2,000 connections";
    GatewayHarness gateway;
    ASSERT_TRUE(gateway.start());
    asio::io_context io;
    std::vector<tcp::socket> idle;
    idle.reserve(2000);
    for (int i = 0; i < 2000; ++i) idle.push_back(connect_to(io, gateway.port()));
    const auto reply = http_call(gateway.port(), "GET", "/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
}

TEST(HostileClients, ABodyOverTheLimitGets413) {
    GatewayHarness gateway;
    ASSERT_TRUE(gateway.start());
    qelt_test::TempDir dir;
    const auto body_file = dir.path() / "body.json";
    {
        std::ofstream out(body_file, std::ios::binary);
        const std::string block(1 << 20, 'a');
        for (int i = 0; i < 64; ++i) out << block;
    }
    const std::string command = fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' -H 'Content-Type: application/json' --data-binary @{} {}",
        body_file.string(), gateway.url("/v1/chat/completions"));
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char status[16] = {};
    const auto n = std::fread(status, 1, sizeof status - 1, pipe);
    ::pclose(pipe);
    EXPECT_EQ(std::string(status, n), "413");

    // Without a length in advance the limit applies as the body arrives.
    asio::io_context io;
    auto socket = connect_to(io, gateway.port());
    asio::write(socket, asio::buffer(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                 "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                                                 gateway.port())));
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, 'b'));
    boost::system::error_code ec;
    for (int i = 0; i < 40 && !ec; ++i) asio::write(socket, asio::buffer(chunk), ec);
    std::string head(12, '\0');
    asio::read(socket, asio::buffer(head), ec);
    EXPECT_EQ(head, "HTTP/1.1 413");
}

TEST(HostileClients, TheListenerSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe of their own, which a process without any
    // descriptor left cannot open: they would report every dynamic type check as broken.
    GTEST_SKIP() << "not under the sanitizers: they need descriptors of their own";
#endif
    GatewayHarness gateway;
    ASSERT_TRUE(gateway.start());
    asio::io_context io;
    {
        DescriptorLimit limit;
        ASSERT_TRUE(limit.set(static_cast<rlim_t>(open_descriptors() + 24)));
        std::vector<tcp::socket> held;
        for (int i = 0; i < 200; ++i) {
            boost::system::error_code ec;
            tcp::socket socket(io);
            socket.open(tcp::v4(), ec);
            if (ec) break;
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), gateway.port()), ec);
            if (ec) break;
            held.push_back(std::move(socket));
        }
        // Let the accept loop meet the exhausted table a few times.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(gateway.wait_ended(std::chrono::milliseconds(0)));
    std::optional<qelt_test::HttpReply> reply;
    for (int attempt = 0; attempt < 50 && !reply; ++attempt) {
        reply = http_call(gateway.port(), "GET", "/healthz");
        if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
}

TEST(HostileClients, AClientThatGoesAwayCancelsItsUpstreamRequest) {
    struct Case {
        const char* when;
        // What the engine sends before it goes quiet; the client leaves once it has this much.
        std::string engine_sends;
        std::string client_waits_for;
    };
    const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";
    const std::vector<Case> cases = {
        {"before the reply head", "", ""},
        {"between two events of a streamed reply",
         fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n",
                     event.size(), event),
         event},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        // An engine that takes the request and goes quiet; it notes when the gateway hangs up.
        asio::io_context upstream_io;
        tcp::acceptor acceptor(upstream_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::atomic<bool> request_seen = false;
        std::atomic<bool> hung_up = false;
        std::thread engine([&] {
            tcp::socket socket(upstream_io);
            acceptor.accept(socket);
            request_seen = true;
            if (!c.engine_sends.empty()) asio::write(socket, asio::buffer(c.engine_sends));
            hung_up = closed_within(socket, std::chrono::seconds(20));
        });
        GatewayHarness gateway;
        gateway.serve_locally(acceptor.local_endpoint().port());
        ASSERT_TRUE(gateway.start());
        {
            asio::io_context io;
            auto client = connect_to(io, gateway.port());
            const std::string body = R"({"model":"qwen","stream":true,"messages":[]})";
            asio::write(client, asio::buffer(qelt_test::raw_chat_request(body)));
            for (int i = 0; i < 500 && !request_seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(request_seen);
            std::string received;
            char scratch[4096];
            while (received.find(c.client_waits_for) == std::string::npos) {
                const auto n = client.read_some(asio::buffer(scratch));
                received.append(scratch, n);
            }
        }
        const auto left = std::chrono::steady_clock::now();
        engine.join();
        EXPECT_TRUE(hung_up);
        EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(5));
    }
}

// Bytes that wait unread while a request is upstream (here the client's next request, sent
// while the first is with the engine) are no hang-up: the watch leaves them to the parser, and both
// requests are answered in turn.
TEST(HostileClients, APipelinedRequestWaitingWhileTheFirstIsUpstreamIsNoHangUp) {
    qelt_test::FakeHttpServer engine;
    auto slow = qelt_test::Reply::json(R"({"choices":[{"message":{"content":"hello"}}]})");
    slow.delay = std::chrono::milliseconds(150);  // long enough for the watch to see the bytes
    engine.on("POST", "/v1/chat/completions", slow);
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());

    asio::io_context io;
    auto client = connect_to(io, gateway.port());
    const std::string body = R"({"model":"qwen","messages":[]})";
    const std::string request = qelt_test::raw_chat_request(body);
    asio::write(client, asio::buffer(request));
    ASSERT_TRUE(engine.wait_for_requests(1));
    ASSERT_EQ(engine.request_count(), 1u);
    asio::write(client, asio::buffer(request));  // read by nobody until the first is answered
    timeval timeout{10, 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    char scratch[4096];
    auto replies = [&] {
        std::size_t count = 0;
        for (auto at = received.find("HTTP/1.1 200"); at != std::string::npos; at = received.find("HTTP/1.1 200", at + 1)) ++count;
        return count;
    };
    while (replies() < 2) {
        const auto n = ::recv(client.native_handle(), scratch, sizeof scratch, 0);
        if (n <= 0) break;
        received.append(scratch, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(replies(), 2u) << received;
    EXPECT_EQ(engine.request_count(), 2u);
}

TEST(HostileClients, ClientsThatGoAwayDoNotOpenTheEnginesBreaker) {
    // The engine answers the first requests only after their clients have gone, the next one
    // at once.
    qelt_test::FakeHttpServer engine;
    auto slow = qelt_test::Reply::json(R"({"choices":[]})");
    slow.delay = std::chrono::seconds(10);
    engine.on_sequence("POST", "/v1/chat/completions",
                       {slow, slow, slow, slow, qelt_test::Reply::json(R"({"choices":[{"message":{"content":"hi"}}]})")});
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());
    const std::string body = R"({"model":"qwen","messages":[]})";
    for (std::size_t left = 1; left <= 4; ++left) {
        asio::io_context io;
        auto client = connect_to(io, gateway.port());
        asio::write(client, asio::buffer(qelt_test::raw_chat_request(body)));
        ASSERT_TRUE(engine.wait_for_requests(left, std::chrono::seconds(20)));
    }
    const auto reply = http_call(gateway.port(), "POST", "/v1/chat/completions",
                                 {{"Content-Type", "application/json"}}, body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_NE(reply->body.find("hi"), std::string::npos);
}

TEST(HostileClients, TheListenerFollowsThePeerServingSwitch) {
    GatewayHarness gateway;
    ASSERT_TRUE(gateway.start());
    gateway.lan_switch->send(true);
    const auto lan = gateway.wait_bound();
    ASSERT_TRUE(lan);
    EXPECT_TRUE(*lan);
    EXPECT_TRUE(http_call(gateway.port(), "GET", "/healthz"));
    // The same value again keeps the listener as it is.
    gateway.lan_switch->send(true);
    EXPECT_FALSE(gateway.wait_bound(std::chrono::milliseconds(200)));
    gateway.lan_switch->send(false);
    const auto loopback = gateway.wait_bound();
    ASSERT_TRUE(loopback);
    EXPECT_FALSE(*loopback);
    const auto reply = http_call(gateway.port(), "GET", "/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
}

TEST(HostileClients, ALanBindThatFailsServesLoopbackMeanwhileAndIsRetried) {
    qelt_core::serve::GatewayOptions options;
    options.limits.lan_retry = std::chrono::milliseconds(300);
    GatewayHarness gateway(options);
    ASSERT_TRUE(gateway.start());
    // Another program listening on a second loopback address holds the port on every
    // address, so the LAN bind fails while the loopback one does not.
    asio::io_context io;
    std::optional<tcp::acceptor> squatter;
    squatter.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.2"), gateway.port()));

    gateway.lan_switch->send(true);
    const auto first = gateway.wait_bound();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    // Clients are served while the retry is waited for, one after the other.
    for (int i = 0; i < 3; ++i) {
        const auto reply = http_call(gateway.port(), "GET", "/healthz");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
    }

    squatter.reset();
    std::optional<bool> lan;
    // Each failed retry reports loopback again; the first after the port is free binds the LAN.
    for (int tries = 0; tries < 10 && !(lan && *lan); ++tries) lan = gateway.wait_bound();
    ASSERT_TRUE(lan);
    EXPECT_TRUE(*lan);
    const auto reply = http_call(gateway.port(), "GET", "/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
}

// A healthz request on `socket`, its reply's head read; `close` asks for the connection's end.
void ask_health(tcp::socket& socket, bool close) {
    const std::string request =
        fmt::format("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", close ? "Connection: close\r\n" : "");
    asio::write(socket, asio::buffer(request));
    std::string head;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
}

// Whether a new client is served, asked again for a while: the slot of a connection that
// ended is given back a little after its end.
bool new_client_served(std::uint16_t port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto reply = http_call(port, "GET", "/healthz");
        if (reply && reply->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A connection that has answered a request holds its place among the open ones only while
// its client may still send on it: with room for one connection, the next client is served
// once the first has ended, however it ended, even while that client keeps its end open.
TEST(HostileClients, AnAnsweredConnectionGivesItsPlaceBackWhenItEnds) {
    enum class End { ClientCloses, OutstaysTheIdleLimit, AskedForTheClose };
    struct Case {
        const char* name;
        End end;
    };
    const std::vector<Case> cases = {
        {"the client closes after its request", End::ClientCloses},
        {"the client stays quiet past the idle limit", End::OutstaysTheIdleLimit},
        {"the client asked for the close and keeps its end open", End::AskedForTheClose},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qelt_core::serve::GatewayOptions options;
        options.limits.max_connections = 1;
        options.limits.idle_timeout = std::chrono::milliseconds(300);
        GatewayHarness gateway(options);
        ASSERT_TRUE(gateway.start());
        asio::io_context io;
        auto first = connect_to(io, gateway.port());
        ASSERT_NO_FATAL_FAILURE(ask_health(first, c.end == End::AskedForTheClose));
        if (c.end == End::ClientCloses) {
            first.close();
        } else {
            EXPECT_TRUE(closed_within(first, std::chrono::seconds(10)));
        }
        EXPECT_TRUE(new_client_served(gateway.port()));
    }
}

}  // namespace
