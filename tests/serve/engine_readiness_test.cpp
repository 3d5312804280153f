/*
 * Puts a gateway in front of a fake engine and changes what the gateway knows about that engine,
 * either by publishing a state into the shared breaker or by making the engine fail. chat() sends
 * one blocking completion and error_of() picks the message and code out of a failure body. The
 * engine's request count then tells whether a reply came from the gateway itself or from the
 * engine. The gateway stays up within a test, so a published state has to act on the next request.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "routing/breaker.hpp"
#include "serve/gateway_harness.hpp"
#include "support/fake_http_server.hpp"

// The gateway in front of a local engine that is not serving: every such request is answered
// at once and completely, with a JSON error a client can act on, and the engine is not asked.
namespace {

using qelt_core::routing::LocalEnginePhase;
using qelt_core::routing::LocalEngineState;
using qelt_test::FakeHttpServer;
using qelt_test::GatewayHarness;
using qelt_test::http_call;
using qelt_test::Reply;

constexpr std::string_view kChatBody = R"({"model":"qwen","messages":[{"role":"user","content":"hi"}]})";

// Blocks until the whole reply is read. An empty result means that no complete reply arrived; an
// HTTP error status still counts as a reply.
std::optional<qelt_test::HttpReply> chat(const GatewayHarness& gateway) {
    return http_call(gateway.port(), "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                     std::string(kChatBody));
}

// The "error" object of an OpenAI-style failure body.
struct ErrorBody {
    std::string message;
    std::string code;
};
// The message is required and must be a string, while the code may be missing:
// {"error":{"message":"x"}} gives message "x" and an empty code.
std::optional<ErrorBody> error_of(const std::string& body) {
    auto parsed = qelt_core::json::parse_json(body);
    if (!parsed) return std::nullopt;
    const auto* error = parsed->find("error");
    if (!error || !error->find("message") || !error->find("message")->as_string()) return std::nullopt;
    ErrorBody out{*error->find("message")->as_string(), {}};
    if (const auto* code = error->find("code"); code && code->as_string()) out.code = *code->as_string();
    return out;
}

TEST(EngineReadiness, AnEngineThatIsNotServingIsAnsweredAtOnceWithItsState) {
    FakeHttpServer engine;
    // The engine would answer 200 if asked, so a 503 below can only be the gateway's own reply.
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"hello"}}]})"));
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());

    struct Case {
        LocalEnginePhase phase;
        std::string detail;
        // Only a part, because the text after "(for " in the starting row is not fixed by the
        // table.
        std::string message;  // a part of the error message
        std::string code;
        // Idle is the one row that expects no Retry-After; for the others its presence is checked,
        // not its value.
        bool retry_after;
    };
    const Case cases[] = {
        {LocalEnginePhase::idle, "", "no model is being served", "no_model_served", false},
        {LocalEnginePhase::starting, "", "model qwen is starting (for ", "model_starting", true},
        {LocalEnginePhase::failed, "did not become healthy within 120 s", "model qwen is unavailable: its engine failed (did not become healthy within 120 s)",
         "engine_failed", true},
        {LocalEnginePhase::crash_loop, "3 exits in a row, last signal 9; next start in 4s",
         "its engine is in a crash loop (3 exits in a row, last signal 9; next start in 4s)", "engine_crash_loop", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        qelt_core::routing::set_local_engine_state(
            *gateway.breaker, LocalEngineState{c.phase, std::chrono::steady_clock::now(), c.detail, {"qwen"}});
        auto reply = chat(gateway);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 503u);
        EXPECT_EQ(reply->header("Content-Type"), "application/json");
        const auto error = error_of(reply->body);
        ASSERT_TRUE(error) << reply->body;
        EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
        EXPECT_EQ(error->code, c.code);
        // header() returns an empty string for a missing field, so this compares presence with the
        // expected flag.
        EXPECT_EQ(!reply->header("Retry-After").empty(), c.retry_after);
    }
    EXPECT_EQ(engine.request_count(), 0u);

    // Healthy: the request goes through.
    qelt_core::routing::set_local_engine_state(*gateway.breaker,
                                               LocalEngineState{LocalEnginePhase::serving, std::chrono::steady_clock::now(), {}, {"qwen"}});
    auto reply = chat(gateway);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(engine.request_count(), 1u);
}

// Bad requests are the client's fault, not the engine's; an engine that really fails opens
// its breaker (answered with a JSON body saying so), and the supervisor's word that it is
// healthy again closes it at once.
TEST(EngineReadiness, BreakerCountsOnlyTheEnginesOwnFailuresAndClosesWhenItIsHealthy) {
    FakeHttpServer engine;
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());

    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"error":{"message":"bad request"}})", 400));
    // Five is more than the three failures that open the breaker. If a 400 counted, a later round
    // would get 503 instead of the engine's 400.
    for (int i = 0; i < 5; ++i) {
        auto reply = chat(gateway);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400u);
    }
    engine.on("POST", "/v1/chat/completions", Reply::dropped());
    std::optional<qelt_test::HttpReply> reply;
    // A completion can make two passes, so the three dropped connections needed may be used up
    // before the third call. Only the last reply is checked, as by then the breaker must be open.
    for (int i = 0; i < 3; ++i) reply = chat(gateway);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503u);
    const auto error = error_of(reply->body);
    ASSERT_TRUE(error) << reply->body;
    EXPECT_EQ(error->code, "circuit_open");
    // The count is remembered rather than written as a number, because it depends on how the
    // passes fell.
    const std::size_t asked = engine.request_count();
    reply = chat(gateway);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503u);
    EXPECT_EQ(engine.request_count(), asked);  // refused without asking

    // The engine is repaired before its state is published, so the first request let through can
    // succeed.
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"hello"}}]})"));
    qelt_core::routing::set_local_engine_state(*gateway.breaker,
                                               LocalEngineState{LocalEnginePhase::serving, std::chrono::steady_clock::now(), {}, {"qwen"}});
    reply = chat(gateway);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
}

}  // namespace
