#include <gtest/gtest.h>

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "daemon_harness.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using daemon_test::DaemonHarness;

// One exchange with the daemon's serving port; status 0 when nothing answered.
std::pair<unsigned, std::string> call(std::uint16_t port, bhttp::verb verb, std::string target, std::string body = {}) {
    try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        bhttp::request<bhttp::string_body> request(verb, target, 11);
        request.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
        if (!body.empty()) {
            request.set(bhttp::field::content_type, "application/json");
            request.body() = std::move(body);
            request.prepare_payload();
        }
        bhttp::write(socket, request);
        boost::beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> response;
        bhttp::read(socket, buffer, response);
        return {response.result_int(), response.body()};
    } catch (const std::exception&) {
        return {0, ""};
    }
}

TEST(GatewayRoad, TheDaemonServesTheLocalApiAndItsUsageReachesTheMetrics) {
    qelt_test::FakeHttpServer engine;
    engine.on("POST", "/v1/chat/completions",
              qelt_test::Reply::json(R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":2,"completion_tokens":4}})"));
    DaemonHarness daemon;
    // An engine that says nothing of its readiness: the gateway forwards to its port.
    std::shared_ptr<qelt_test::FakeEngine::State> engine_state;
    daemon_test::use_fake_engine(daemon, engine_state);
    daemon.home().env().set("QELT_LLM_BACKEND_PORT", std::to_string(engine.port()));
    daemon.write_session();
    daemon.options().device_sampler = std::make_shared<daemon_test::FixedSampler>();
    daemon.start();
    const std::uint16_t port = *daemon.options().gateway.port;

    std::pair<unsigned, std::string> health;
    ASSERT_TRUE(daemon_test::wait_until([&] {
        health = call(port, bhttp::verb::get, "/healthz");
        return health.first != 0;
    }));
    EXPECT_EQ(health.first, 200u);
    EXPECT_EQ(health.second, R"({"status":"ok"})");

    const auto completion = call(port, bhttp::verb::post, "/v1/chat/completions", R"({"model":"qwen","messages":[]})");
    EXPECT_EQ(completion.first, 200u);
    EXPECT_NE(completion.second.find("\"hi\""), std::string::npos);

    // The next metrics sample names the model the gateway just served.
    ASSERT_TRUE(daemon_test::wait_until([&] {
        daemon.clock().advance(std::chrono::seconds(5));
        return daemon_test::last_serving_model(daemon) == "qwen";
    }, std::chrono::seconds(10)));

    // With no agent framework configured the agent route gives the fixed answer.
    const auto agent = call(port, bhttp::verb::post, "/v1/agent/run", "{}");
    EXPECT_EQ(agent.first, 200u);
    EXPECT_NE(agent.second.find("not yet configured"), std::string::npos);
}

// A fresh agent with nothing deployed does not pass a loopback chat request to whatever
// listens on the language-model port: it says that no model is being served.
TEST(GatewayRoad, WithNothingDeployedAChatIsAnswered503AndNothingIsForwarded) {
    qelt_test::FakeHttpServer squatter;
    squatter.on("POST", "/v1/chat/completions", qelt_test::Reply::json(R"({"choices":[]})"));
    DaemonHarness daemon;
    daemon.home().env().set("QELT_LLM_BACKEND_PORT", std::to_string(squatter.port()));
    daemon.write_session();
    daemon.start();
    const std::uint16_t port = *daemon.options().gateway.port;
    ASSERT_TRUE(daemon_test::wait_until([&] { return call(port, bhttp::verb::get, "/healthz").first == 200; }));

    const auto completion = call(port, bhttp::verb::post, "/v1/chat/completions", R"({"model":"qwen","messages":[]})");
    EXPECT_EQ(completion.first, 503u);
    EXPECT_NE(completion.second.find(R"("message":"no model is being served")"), std::string::npos) << completion.second;
    EXPECT_EQ(squatter.request_count(), 0u);
}

}  // namespace
