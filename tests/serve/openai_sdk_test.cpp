/*
 * Runs real clients, the OpenAI SDK and curl, against a gateway whose local engine is a scripted
 * fake. script_engine serves both tests and picks a whole or a streamed chat reply by the
 * request's `stream` value. The SDK test reads records of what the client received, arrival times
 * included, and then the samples the gateway took of the same requests. The curl test looks at the
 * raw output and at the status for foreign Origin and Host headers. Each test skips when its
 * client cannot be used on the machine.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "serve/gateway_harness.hpp"
#include "support/fake_http_server.hpp"
#include "support/real_clients.hpp"

namespace {

using qelt_test::FakeHttpServer;
using qelt_test::GatewayHarness;
using qelt_test::RecordedRequest;
using qelt_test::Reply;

// Long enough to tell events passed on one by one from a reply handed over in one go, even with
// some scheduling jitter.
constexpr auto kEventGap = std::chrono::milliseconds(80);

// An engine in the manner of llama-swap: a model list, whole replies, and streamed replies
// whose events come `kEventGap` apart.
void script_engine(FakeHttpServer& engine) {
    engine.on("GET", "/v1/models", Reply::json(R"({"object":"list","data":[{"id":"qwen","object":"model","owned_by":"llama-swap"}]})"));
    engine.on("POST", "/v1/chat/completions", [](const RecordedRequest& request) {
        auto body = qelt_core::json::parse_json(request.body);
        const auto* stream = body ? body->find("stream") : nullptr;
        // The first as_bool asks whether the value is a boolean at all, the dereferenced one what
        // it is. A body that does not parse, or a `stream` that is missing or of another type,
        // gets the whole reply below.
        if (stream && stream->as_bool() && *stream->as_bool()) {
            auto event = [](std::string_view content) {
                // Doubled braces are fmt's escape for a single one; only the lone {} takes the
                // content. The content goes in without JSON escaping, so it must hold no quotes or
                // backslashes.
                return fmt::format(
                    "data: {{\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"qwen\","
                    "\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{}\"}},\"finish_reason\":null}}]}}\n\n",
                    content);
            };
            return Reply::events({event("One"), event(" two"), event(" three"), "data: [DONE]\n\n"}, kEventGap);
        }
        return Reply::json(R"({"id":"c0","object":"chat.completion","created":1,"model":"qwen",)"
                           R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],)"
                           R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
    });
}

TEST(RealClients, TheOpenAiSdkUsesTheLocalApiAsApplicationsDo) {
    if (const auto reason = qelt_test::openai_sdk_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    FakeHttpServer engine;
    script_engine(engine);
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());

    const auto run = qelt_test::run_openai_sdk(gateway.url("/v1"), "qwen");
    ASSERT_TRUE(run.readable) << run.output;
    const auto& records = run.records;
    const auto& output = run.output;
    // In order, the records hold the model ids, the whole reply and the chunks of the streamed
    // one.
    ASSERT_EQ(records.size(), 3u) << output;

    EXPECT_EQ(*records[0].find("ids"), qelt_core::json::Value(qelt_core::json::Value::Array{qelt_core::json::Value("qwen")}));
    EXPECT_EQ(*records[1].find("content")->as_string(), "Hello there");

    const auto& chunks = *records[2].find("chunks")->as_array();
    // The engine sends four events, but [DONE] only marks the end of the stream, so the client
    // reports three chunks.
    ASSERT_EQ(chunks.size(), 3u) << output;
    std::string text;
    std::vector<double> times;
    for (const auto& chunk : chunks) {
        text += *chunk.find("content")->as_string();
        double at = 0;
        chunk.find("at")->to_f64(at);
        times.push_back(at);
    }
    EXPECT_EQ(text, "One two three");
    // Each chunk reached the client as the engine sent it, not all at once at the end.
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Half of 80 is 40, so arrivals at 0, 78 and 161 pass and three at nearly the same time
        // fail. There is no upper bound, so a slow machine does not fail the test.
        EXPECT_GE(times[i] - times[i - 1], kEventGap.count() * 0.5) << output;
    }

    // Only the chat requests are looked at here. The whole reply's 2 tokens equal the engine's
    // usage figure; the streamed reply carries no usage, and its 3 equals the number of content
    // events.
    ASSERT_TRUE(gateway.wait_samples(2));
    const auto samples = gateway.take_samples();
    EXPECT_FALSE(samples[0].stream);
    EXPECT_EQ(samples[0].completion_tokens, 2u);
    EXPECT_TRUE(samples[1].stream);
    EXPECT_EQ(samples[1].completion_tokens, 3u);
    EXPECT_TRUE(samples[1].ttft_ms);
}

TEST(RealClients, CurlGetsHealthAndCompletions) {
    if (!qelt_test::have_program("curl")) GTEST_SKIP() << "curl is not installed";
    FakeHttpServer engine;
    script_engine(engine);
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());
    EXPECT_EQ(qelt_test::shell_output(fmt::format("curl -s --max-time 10 {}", gateway.url("/healthz"))), R"({"status":"ok"})");
    // fmt turns the doubled braces into single ones, and the shell's single quotes keep the JSON
    // whole. The time limit makes a reply that never ends fail the check instead of hanging the
    // test.
    const auto whole = qelt_test::shell_output(fmt::format(
        "curl -s --max-time 10 -H 'Content-Type: application/json' -d '{{\"model\":\"qwen\",\"messages\":[]}}' {}",
        gateway.url("/v1/chat/completions")));
    EXPECT_NE(whole.find("Hello there"), std::string::npos) << whole;
    // -N turns off curl's output buffering. The ending is compared with its blank line, which is
    // what closes an event in the stream.
    const auto streamed = qelt_test::shell_output(fmt::format(
        "curl -sN --max-time 10 -H 'Content-Type: application/json' -d '{{\"model\":\"qwen\",\"stream\":true}}' {}",
        gateway.url("/v1/chat/completions")));
    EXPECT_NE(streamed.find(" three"), std::string::npos) << streamed;
    EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n")) << streamed;
    // A page of another site cannot use the API through the browser.
    const auto foreign = qelt_test::shell_output(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -H 'Origin: https://evil.example' {}",
                                                 gateway.url("/v1/models")));
    EXPECT_EQ(foreign, "403");
    const auto rebinding = qelt_test::shell_output(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -H 'Host: attacker.example' {}",
                                                   gateway.url("/v1/models")));
    EXPECT_EQ(rebinding, "403");
}

}  // namespace
