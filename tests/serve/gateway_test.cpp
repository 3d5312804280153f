/*
 * Drives a whole gateway over loopback connections, with a fake HTTP server in the place of the
 * local engine. A test that forwards requests starts its engine first, sends the routes that point
 * at the engine's port and only then starts the gateway. Its blocking calls run on the test thread
 * while the harness's two threads serve them. What happened is then checked from the client's
 * reply, the requests the engine recorded and the usage samples the gateway sent. The last two
 * tests cover how the gateway task ends, on an error and on request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "serve/gateway_harness.hpp"
#include "support/fake_http_server.hpp"

namespace {

using qelt_test::FakeHttpServer;
using qelt_test::GatewayHarness;
using qelt_test::http_call;
using qelt_test::Reply;

// The content "hi" is two characters long, matching the prompt_length of 2 expected of the usage
// sample.
constexpr std::string_view kChatBody = R"({"model":"qwen","messages":[{"role":"user","content":"hi"}]})";

TEST(Gateway, HealthzAnswersOnTheServingPort) {
    GatewayHarness gateway;
    ASSERT_TRUE(gateway.start());
    auto reply = http_call(gateway.port(), "GET", "/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, R"({"status":"ok"})");
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    // Expected although the request carries no Origin, so that a cache does not reuse this reply
    // for a request from some origin.
    EXPECT_EQ(reply->header("Vary"), "Origin");
}

TEST(Gateway, ACompletionIsForwardedToTheLocalEngineAndItsReplyRelayed) {
    // Declared before the gateway and so destroyed after it: the engine is there for as long as
    // the gateway may forward to it.
    FakeHttpServer engine;
    engine.on("POST", "/v1/chat/completions",
              Reply::json(R"({"choices":[{"message":{"content":"hello"}}],"usage":{"prompt_tokens":3,"completion_tokens":5}})"));
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());

    auto reply = http_call(gateway.port(), "POST", "/v1/chat/completions?trace=1",
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer local"}}, std::string(kChatBody));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_NE(reply->body.find("hello"), std::string::npos);
    EXPECT_EQ(reply->header("Content-Type"), "application/json");

    ASSERT_EQ(engine.request_count(), 1u);
    const auto request = engine.requests().at(0);
    EXPECT_EQ(request.target, "/v1/chat/completions");  // the query stays here
    EXPECT_EQ(request.body, kChatBody);
    EXPECT_EQ(request.headers.get("Authorization"), "Bearer local");

    // The reply can reach the client before its usage sample arrives, so reading the samples
    // without waiting would be a race.
    ASSERT_TRUE(gateway.wait_samples(1));
    const auto samples = gateway.take_samples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].model, "qwen");
    EXPECT_EQ(samples[0].location, "local");
    EXPECT_EQ(samples[0].prompt_tokens, 3u);
    EXPECT_EQ(samples[0].completion_tokens, 5u);
    EXPECT_EQ(samples[0].prompt_length, 2u);
    // The reply was not streamed, so there is no first token time to report.
    EXPECT_FALSE(samples[0].ttft_ms);
}

// What the gateway reads of a request's header fields is read right whatever their number and
// size, for each of the requests its connections serve in turn: the few of a plain client and
// far more than a connection keeps room for.
TEST(Gateway, EveryRequestsHeaderFieldsAreReadWhateverTheirSize) {
    FakeHttpServer engine;
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[]})"));
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());

    // Small requests follow large ones on purpose, so that what a large one leaves behind would
    // show in the next. At 60 extra fields the values alone come to 6000 bytes.
    const std::vector<std::size_t> extra_fields = {0, 40, 2, 60, 0};
    for (std::size_t round = 0; round < extra_fields.size(); ++round) {
        SCOPED_TRACE(fmt::format("round {} with {} extra fields", round, extra_fields[round]));
        std::vector<std::pair<std::string, std::string>> headers;
        for (std::size_t i = 0; i < extra_fields[round]; ++i) {
            headers.emplace_back(fmt::format("X-Extra-{}", i), std::string(100, static_cast<char>('a' + i % 26)));
        }
        // The token differs in each round, so a value kept from an earlier request fails the
        // comparison with what the engine received.
        const std::string token = fmt::format("Bearer round-{}", round);
        headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("Origin", "http://localhost:3000");
        headers.emplace_back("Authorization", token);
        auto reply = http_call(gateway.port(), "POST", "/v1/chat/completions", headers, std::string(kChatBody));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "http://localhost:3000");
        // Each round adds exactly one request, which makes the round number the index of its own
        // request below.
        ASSERT_EQ(engine.request_count(), round + 1);
        EXPECT_EQ(engine.requests().at(round).headers.get("Authorization"), token);
    }
}

// A small reply of a known length reaches the client whole with that length; a large one
// and one of unknown length are relayed as they come, in chunks; a body cut short upstream
// never reaches the client as a complete reply.
TEST(Gateway, TheUpstreamReplysFramingDecidesHowItIsRelayed) {
    struct Case {
        const char* name;
        Reply reply;
        // False means that http_call gives no reply at all, so there is no status or length to
        // check.
        bool complete;
        bool chunked;
    };
    Reply small = Reply::json(R"({"choices":[{"message":{"content":"hello"}}]})");
    Reply large = Reply::generated(3 * 1024 * 1024);
    Reply unknown = Reply::json(R"({"choices":[]})");
    unknown.chunked = true;
    // The body is 4098 bytes long and the connection closes well before its end.
    Reply cut = Reply::json(std::string(4096, ' ') + "{}");
    cut.close_after = 100;
    const std::vector<Case> cases = {
        {"small with a length", small, true, false},
        {"large with a length", large, true, true},
        {"no length", unknown, true, true},
        {"cut short", cut, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own engine and gateway, so the upstream failure in one cannot affect
        // the routing or the request counts of another.
        FakeHttpServer engine;
        engine.on("POST", "/v1/chat/completions", c.reply);
        GatewayHarness gateway;
        gateway.serve_locally(engine.port());
        ASSERT_TRUE(gateway.start());
        auto reply = http_call(gateway.port(), "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                               std::string(kChatBody));
        if (!c.complete) {
            EXPECT_FALSE(reply);
            continue;
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        // A generated reply has its length in generated_length instead of in body: 3145728 bytes
        // for the large case.
        const std::uint64_t expected = c.reply.generated_length ? *c.reply.generated_length : c.reply.body.size();
        EXPECT_EQ(reply->body.size(), expected);
        if (c.chunked) {
            EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
        } else {
            EXPECT_EQ(reply->header("Content-Length"), std::to_string(expected));
        }
    }
}

TEST(Gateway, AStreamedCompletionIsRelayedEventByEventWithItsFirstTokenTime) {
    FakeHttpServer engine;
    // The events are sent 30 ms apart, which leaves 5 ms of slack for the lower bound of 25 ms on
    // the first token time. None of them carries a usage object, so the token count has to come
    // from the deltas.
    engine.on("POST", "/v1/chat/completions",
              Reply::events({"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
                             "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
                             "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n", "data: [DONE]\n\n"},
                            std::chrono::milliseconds(30)));
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());

    auto reply = http_call(gateway.port(), "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                           R"({"model":"qwen","stream":true,"messages":[]})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
    EXPECT_NE(reply->body.find("\"Hel\""), std::string::npos);
    EXPECT_TRUE(reply->body.ends_with("data: [DONE]\n\n"));

    ASSERT_TRUE(gateway.wait_samples(1));
    const auto sample = gateway.take_samples().at(0);
    EXPECT_TRUE(sample.stream);
    EXPECT_EQ(sample.token_source, "delta_count");
    // The opening event names the role only: two events carry text.
    EXPECT_EQ(sample.completion_tokens, 2u);
    ASSERT_TRUE(sample.ttft_ms);
    // The first content came in the second event, one gap after the first.
    EXPECT_GE(*sample.ttft_ms, 25.0);
    // The duration is in seconds and the first token time in milliseconds; the whole exchange
    // cannot be shorter than the wait for its first token.
    EXPECT_GE(sample.duration_secs * 1000.0, *sample.ttft_ms);
}

TEST(Gateway, ThePortTakenAtStartEndsTheGatewayWithItsReason) {
    // Holds its port until the test ends, so the gateway's bind to the same port has to fail.
    FakeHttpServer other;
    qelt_core::serve::GatewayOptions options;
    options.port = other.port();
    GatewayHarness gateway(options);
    EXPECT_FALSE(gateway.start());
    auto ended = gateway.wait_ended();
    ASSERT_TRUE(ended);
    // The outer optional says that the task ended in time, the inner status that it ended with an
    // error.
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().text(), fmt::format("serving port {} is already in use by another process", other.port()));
}

TEST(Gateway, DroppingTheSwitchPublisherEndsTheGatewayCleanly) {
    GatewayHarness gateway;
    ASSERT_TRUE(gateway.start());
    // Destroys the sender while the gateway is serving, which is the harness's way to ask it to
    // stop; the wait below then expects a status without an error.
    gateway.lan_switch.reset();
    auto ended = gateway.wait_ended();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
}

}  // namespace
