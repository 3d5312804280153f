#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "serve/gateway_harness.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using qelt_test::FakeHttpServer;
using qelt_test::GatewayHarness;
using qelt_test::RecordedRequest;
using qelt_test::Reply;

constexpr auto kEventGap = std::chrono::milliseconds(80);

std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

bool have_program(const char* name) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0; }

// An engine in the manner of llama-swap: a model list, whole replies, and streamed replies
// whose events come `kEventGap` apart.
void script_engine(FakeHttpServer& engine) {
    engine.on("GET", "/v1/models", Reply::json(R"({"object":"list","data":[{"id":"qwen","object":"model","owned_by":"llama-swap"}]})"));
    engine.on("POST", "/v1/chat/completions", [](const RecordedRequest& request) {
        auto body = qelt_core::json::parse_json(request.body);
        const auto* stream = body ? body->find("stream") : nullptr;
        if (stream && stream->as_bool() && *stream->as_bool()) {
            auto event = [](std::string_view content) {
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
    const fs::path client_dir = fs::path(QELT_TEST_SOURCE_DIR) / "openai_client";
    if (!have_program("node")) GTEST_SKIP() << "node is not installed; the OpenAI SDK test needs it";
    if (!fs::exists(client_dir / "node_modules" / "openai")) {
        GTEST_SKIP() << "the openai package is not installed in " << client_dir << " (scripts/install-deps installs it)";
    }
    FakeHttpServer engine;
    script_engine(engine);
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());

    const std::string output = run_command(fmt::format("cd '{}' && node run.mjs '{}' qwen 2>&1", client_dir.string(),
                                                       gateway.url("/v1")));
    std::vector<qelt_core::json::Value> records;
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = output.find('\n', start);
        auto parsed = qelt_core::json::parse_json(output.substr(start, end - start));
        ASSERT_TRUE(parsed) << output;
        records.push_back(std::move(*parsed));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(records.size(), 3u) << output;

    EXPECT_EQ(*records[0].find("ids"), qelt_core::json::Value(qelt_core::json::Value::Array{qelt_core::json::Value("qwen")}));
    EXPECT_EQ(*records[1].find("content")->as_string(), "Hello there");

    const auto& chunks = *records[2].find("chunks")->as_array();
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
        EXPECT_GE(times[i] - times[i - 1], kEventGap.count() * 0.5) << output;
    }

    ASSERT_TRUE(gateway.wait_samples(2));
    const auto samples = gateway.take_samples();
    EXPECT_FALSE(samples[0].stream);
    EXPECT_EQ(samples[0].completion_tokens, 2u);
    EXPECT_TRUE(samples[1].stream);
    EXPECT_EQ(samples[1].completion_tokens, 3u);
    EXPECT_TRUE(samples[1].ttft_ms);
}

TEST(RealClients, CurlGetsHealthAndCompletions) {
    if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
    FakeHttpServer engine;
    script_engine(engine);
    GatewayHarness gateway;
    gateway.serve_locally(engine.port());
    ASSERT_TRUE(gateway.start());
    EXPECT_EQ(run_command(fmt::format("curl -s --max-time 10 {}", gateway.url("/healthz"))), R"({"status":"ok"})");
    const auto whole = run_command(fmt::format(
        "curl -s --max-time 10 -H 'Content-Type: application/json' -d '{{\"model\":\"qwen\",\"messages\":[]}}' {}",
        gateway.url("/v1/chat/completions")));
    EXPECT_NE(whole.find("Hello there"), std::string::npos) << whole;
    const auto streamed = run_command(fmt::format(
        "curl -sN --max-time 10 -H 'Content-Type: application/json' -d '{{\"model\":\"qwen\",\"stream\":true}}' {}",
        gateway.url("/v1/chat/completions")));
    EXPECT_NE(streamed.find(" three"), std::string::npos) << streamed;
    EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n")) << streamed;
    // A page of another site cannot use the API through the browser.
    const auto foreign = run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -H 'Origin: https://evil.example' {}",
                                                 gateway.url("/v1/models")));
    EXPECT_EQ(foreign, "403");
    const auto rebinding = run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -H 'Host: attacker.example' {}",
                                                   gateway.url("/v1/models")));
    EXPECT_EQ(rebinding, "403");
}

}  // namespace
