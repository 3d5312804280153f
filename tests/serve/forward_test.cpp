/*
 * Checks where a request is sent, what is sent there and which reply the client gets when a
 * placement fails or may not be used. The ForwardTest cases go over HTTP through a whole gateway,
 * with fake servers as engine, cloud provider and peer; RemoteForwardTest calls forward_request
 * directly with a context built by hand. A test sets routes and scripted replies, sends a request,
 * then compares the reply with the request counts of the fake servers and, in some tests, with the
 * usage samples. The counts matter as much as the status, since they show who was asked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "routing/router.hpp"
#include "serve/forward.hpp"
#include "serve/gateway_harness.hpp"
#include "support/async_run.hpp"
#include "support/fake_http_server.hpp"
#include "support/free_port.hpp"

namespace {

namespace asio = boost::asio;
using namespace qelt_core;
using qelt_test::FakeHttpServer;
using qelt_test::GatewayHarness;
using qelt_test::http_call;
using qelt_test::Reply;

const std::vector<std::pair<std::string, std::string>> kJson{{"Content-Type", "application/json"}};
// The model name differs from the policy's "gpt-test", so a test can see whether the forwarded
// body was rewritten.
constexpr std::string_view kChat = R"({"model":"qwen","messages":[{"role":"user","content":"hi"}]})";

// A policy whose one rule always holds: this device first, then the cloud key "k1".
routing::RoutingPolicyDocument device_then_cloud() {
    return qelt_test::always_policy(routing::DeviceDestination{}, {routing::KeyDestination{"k1", "openai", "gpt-test"}});
}

// The gateway is declared last and so is destroyed first, while the servers it talks to still
// exist.
class ForwardTest : public ::testing::Test {
protected:
    FakeHttpServer engine;
    FakeHttpServer cloud;
    std::unique_ptr<GatewayHarness> gateway;

    // The provider base has to be in the options before the harness is built, because it takes
    // them in its constructor. Without a policy the key "k1" is still in the routes, but no rule
    // sends anything to it.
    void start(bool with_policy) {
        serve::GatewayOptions options;
        options.provider_bases["openai"] = cloud.url("/v1");
        gateway = std::make_unique<GatewayHarness>(options);
        gateway->serve_with_key(engine.port(), "sk-test");
        if (with_policy) {
            ASSERT_TRUE(routing::install_routing_policy(*gateway->router, device_then_cloud()));
            // The policy's rule compares this signal, so it needs a published reading: 10.0 >= 0.0
            // holds.
            gateway->report_cpu(10.0);
        }
        ASSERT_TRUE(gateway->start());
    }
};

TEST_F(ForwardTest, ACloudFallbackAfterALocalFailureFollowsThePlan) {
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"error":"down"})", 503));
    cloud.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"from cloud"}}]})"));
    start(true);

    auto reply = http_call(gateway->port(), "POST", "/v1/chat/completions",
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer mine"}}, std::string(kChat));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_NE(reply->body.find("from cloud"), std::string::npos);
    // One request to the engine shows that the cloud was tried within the same pass, without the
    // engine being asked a second time first.
    EXPECT_EQ(engine.request_count(), 1u);
    ASSERT_EQ(cloud.request_count(), 1u);
    const auto sent = cloud.requests().at(0);
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    // The client sent "Bearer mine"; the provider must see the stored key in its place.
    EXPECT_EQ(sent.headers.get("Authorization"), "Bearer sk-test");
    // The body is written anew for the provider: "qwen" became "gpt-test", and the keys now stand
    // in sorted order, which is why this differs from kChat beyond the model.
    EXPECT_EQ(sent.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-test"})");

    // The sample travels through a channel to the harness's collector and can arrive after the
    // reply, so it has to be waited for.
    ASSERT_TRUE(gateway->wait_samples(1));
    const auto sample = gateway->take_samples().at(0);
    EXPECT_EQ(sample.location, "openai");
    EXPECT_EQ(sample.model, "gpt-test");
}

// A cloud completion comes through the other client than the engine's; its tokens are
// counted all the same, whole or streamed.
TEST_F(ForwardTest, ACloudCompletionIsCountedFromItsUsageWholeOrStreamed) {
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"error":"down"})", 503));
    struct Case {
        const char* name;
        std::string_view request;
        Reply reply;
        std::uint64_t prompt_tokens;
        std::uint64_t completion_tokens;
    };
    // In the streamed row the usage comes in an event of its own with empty choices, just before
    // the end marker, so counting has to read past the content events.
    const Case cases[] = {
        {"whole", kChat,
         Reply::json(R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":7,"completion_tokens":3}})"), 7, 3},
        {"streamed", R"({"model":"qwen","stream":true,"messages":[{"role":"user","content":"hi"}]})",
         Reply::events({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
                        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2}}\n\n",
                        "data: [DONE]\n\n"}),
         5, 2},
    };
    start(true);
    std::size_t replies = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.on("POST", "/v1/chat/completions", c.reply);
        auto reply = http_call(gateway->port(), "POST", "/v1/chat/completions", kJson, std::string(c.request));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        // wait_samples() compares with the total since the start, while take_samples() empties the
        // list. The count therefore grows from row to row, but the new sample is at index 0 each
        // time.
        ASSERT_TRUE(gateway->wait_samples(++replies));
        const auto sample = gateway->take_samples().at(0);
        EXPECT_EQ(sample.location, "openai");
        EXPECT_EQ(sample.prompt_tokens, c.prompt_tokens);
        EXPECT_EQ(sample.completion_tokens, c.completion_tokens);
        EXPECT_EQ(sample.token_source, "usage");
    }
}

// A client that leaves while the engine is still working is not answered from the next
// placement: nobody would read that reply, and a cloud provider bills it.
TEST_F(ForwardTest, AClientThatLeavesMidRequestIsNotPassedOnToTheNextPlacement) {
    // The delay keeps the failure pending long enough for the client to leave before the engine
    // answers.
    auto slow_failure = Reply::json(R"({"error":"down"})", 503);
    slow_failure.delay = std::chrono::milliseconds(300);
    engine.on("POST", "/v1/chat/completions", slow_failure);
    cloud.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"from cloud"}}]})"));
    start(true);
    {
        // A raw socket is used because http_call() would wait for the reply. Leaving this scope
        // closes the connection.
        asio::io_context io;
        asio::ip::tcp::socket client(io);
        client.connect({asio::ip::make_address("127.0.0.1"), gateway->port()});
        asio::write(client, asio::buffer(qelt_test::raw_chat_request(kChat)));
        // Waiting until the engine has the request makes sure the client leaves in the middle of
        // it, not before it was forwarded.
        ASSERT_TRUE(engine.wait_for_requests(1));
        ASSERT_EQ(engine.request_count(), 1u);
    }
    // Past the engine's late reply and the pause before a second pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(cloud.request_count(), 0u);
    // A count still at one also rules out a second pass at the engine.
    EXPECT_EQ(engine.request_count(), 1u);
}

TEST_F(ForwardTest, OutcomesOfTheFirstPlacementDecideWhetherTheNextIsTried) {
    struct Case {
        std::optional<unsigned> local;  // none: nothing listens
        // Scripted even where the cloud must not be asked. In the 422 row a client status of 200
        // would give away that the request was passed on.
        unsigned cloud_status;
        unsigned client_status;
        std::size_t cloud_requests;
    };
    // Read a row as local, cloud, client, cloud requests. {429, 200, 200, 1}: the engine's 429 is
    // not relayed, the cloud is asked once and its 200 reaches the client. In the last row the
    // engine cannot be reached, so the cloud's 500 is the only reply there is to relay.
    const std::vector<Case> cases{
        {422, 200, 422, 0},  // relayed as it is
        {402, 200, 402, 0},  // a local 402 is an answer
        {400, 200, 400, 0},
        {404, 200, 200, 1},  // not counted, but the next placement is tried
        {429, 200, 200, 1},
        {500, 402, 402, 1},  // the cloud's 402 is a failure, and the last one kept
        {500, 401, 401, 1},
        {std::nullopt, 500, 500, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local ? std::to_string(*c.local) : std::string("unreachable"));
        // New servers and a new harness for each row, so failures counted by one row's breaker
        // cannot make a later row skip its engine.
        FakeHttpServer local_engine;
        FakeHttpServer provider;
        local_engine.on("GET", "/v1/models", Reply::json(R"({"object":"list","data":[]})", c.local.value_or(200)));
        provider.on("GET", "/models", Reply::json(R"({"from":"cloud"})", c.cloud_status));
        serve::GatewayOptions options;
        // The provider base takes the place of the "/v1" prefix: with an empty path here,
        // "/v1/models" arrives at the provider as "/models".
        options.provider_bases["openai"] = provider.url("");
        GatewayHarness harness(options);
        // In the unreachable row the gateway gets a free port with no listener, so the 200
        // scripted for the local engine is not used.
        harness.serve_with_key(c.local ? local_engine.port() : qelt_test::free_loopback_port(), "sk-test");
        ASSERT_TRUE(routing::install_routing_policy(*harness.router, device_then_cloud()));
        harness.report_cpu(10.0);
        ASSERT_TRUE(harness.start());
        auto reply = http_call(harness.port(), "GET", "/v1/models");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.client_status);
        EXPECT_EQ(provider.request_count(), c.cloud_requests);
        // Checked on relayed local replies as well as on those from the cloud, so the header must
        // not depend on which placement answered.
        EXPECT_EQ(reply->header("Vary"), "Origin");
    }
}

TEST_F(ForwardTest, TheBreakerOpensAfterThreeFailuresAndSkipsTheEngine) {
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"error":"boom"})", 500));
    // With no policy there is no cloud to fall back on, so the counts below show the passes over
    // the engine alone.
    start(false);
    // Two passes per completion: two failures, then the relayed last failure.
    auto first = http_call(gateway->port(), "POST", "/v1/chat/completions", kJson, std::string(kChat));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 500u);
    EXPECT_EQ(first->body, R"({"error":"boom"})");
    EXPECT_EQ(engine.request_count(), 2u);
    // The third failure opens the breaker: the second pass skips the engine.
    auto second = http_call(gateway->port(), "POST", "/v1/chat/completions", kJson, std::string(kChat));
    ASSERT_TRUE(second);
    // The first pass failed with 500 and the second found the breaker open. The client gets the
    // kept 500, not the 503 of an open breaker.
    EXPECT_EQ(second->status, 500u);
    EXPECT_EQ(engine.request_count(), 3u);
    // Open: nothing is sent, and without a failed reply of its own the request gets 503 with
    // a body saying the breaker is open.
    auto third = http_call(gateway->port(), "POST", "/v1/chat/completions", kJson, std::string(kChat));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 503u);
    EXPECT_NE(third->body.find(R"("code":"circuit_open")"), std::string::npos) << third->body;
    EXPECT_EQ(engine.request_count(), 3u);
}

TEST_F(ForwardTest, AFailingCompletionIsTriedAgainAfterAPause) {
    // The replies are given in order: the first pass meets the 503 and the second the 200.
    engine.on_sequence("POST", "/v1/chat/completions",
                       {Reply::json("{}", 503), Reply::json(R"({"choices":[]})", 200)});
    start(false);
    const auto started = std::chrono::steady_clock::now();
    auto reply = http_call(gateway->port(), "POST", "/v1/chat/completions", kJson, std::string(kChat));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(engine.request_count(), 2u);
    // Only a lower bound is checked, as a slow machine can lengthen the call but must not fail the
    // test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

TEST_F(ForwardTest, APeerGetsTheDeviceCredentialButNeverTheClientsAuthorization) {
    FakeHttpServer peer;
    peer.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[]})"));
    gateway = std::make_unique<GatewayHarness>();
    routing::ServingRoutes routes;
    routes.route = routing::PeerRoute{peer.url("")};
    gateway->set_routes(routes);
    // Starts from a verifier that holds nothing, so the device's own token is the one credential
    // in play.
    auto held = credential::empty_verifier();
    held.own_token = "device-token";
    gateway->credentials.send(held);
    ASSERT_TRUE(gateway->start());

    auto reply = http_call(gateway->port(), "POST", "/v1/chat/completions",
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer client-key"}},
                           std::string(kChat));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    ASSERT_EQ(peer.request_count(), 1u);
    const auto sent = peer.requests().at(0);
    EXPECT_EQ(sent.headers.get("x-ulmex-device-credential"), "device-token");
    // The client's key is dropped while its Content-Type is passed on, so headers are filtered
    // rather than all copied or all removed.
    EXPECT_FALSE(sent.headers.get("Authorization"));
    EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
    ASSERT_TRUE(gateway->wait_samples(1));
    EXPECT_EQ(gateway->take_samples().at(0).location, "peer");

    // Without a credential of its own the device does not call the peer at all.
    gateway->credentials.send(credential::empty_verifier());
    auto skipped = http_call(gateway->port(), "POST", "/v1/chat/completions", kJson, std::string(kChat));
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->status, 502u);
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(ForwardTest, ALegacyCloudRouteWithoutKeyIsRefused) {
    gateway = std::make_unique<GatewayHarness>();
    // The route names a provider, but provider_keys stays empty, so there is no key to call it
    // with.
    routing::ServingRoutes routes;
    routes.route = routing::CloudRoute{"openai", "gpt"};
    gateway->set_routes(routes);
    ASSERT_TRUE(gateway->start());
    auto reply = http_call(gateway->port(), "POST", "/v1/chat/completions", kJson, std::string(kChat));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403u);
}

// Remote clients, as the handler hands them over once admitted.
class RemoteForwardTest : public ::testing::Test {
protected:
    asio::io_context io;
    FakeHttpServer engine;
    routing::Router router;
    routing::Breaker breaker{system_clock()};

    // Builds the request and its context by hand and runs the coroutine on io until it returns a
    // reply. Routes and offers are wrapped as shared constant snapshots. A POST is forwarded as a
    // completion and any other method as a plain request.
    serve::ApiReply forward(std::string method, std::string path, std::string body, routing::ServingRoutes routes,
                            std::set<std::string> offered) {
        serve::ApiRequest request;
        request.method = std::move(method);
        request.target = std::move(path);
        request.headers.insert("Content-Type", "application/json");
        // The body is handed over as a function, so it is read when the forwarding code asks for
        // it. The lambda keeps its own copy.
        request.read_body = [body] { return read(body); };
        serve::ServeContext context{std::nullopt, std::make_shared<const routing::ServingRoutes>(std::move(routes)),
                                    &router, nullptr, std::make_shared<const std::set<std::string>>(std::move(offered)), true};
        serve::ForwardRoute route{transport::http::Client(io.get_executor()), &breaker, nullptr,
                                  request.method == "POST" ? serve::RouteKind::Completion : serve::RouteKind::Plain,
                                  system_clock(), nullptr};
        return qelt_test::run_to_end(io, serve::forward_request(request, context, route));
    }

    // Takes the body by value so that it lives in the coroutine frame; a reference could dangle by
    // the time the coroutine is resumed.
    static asio::awaitable<serve::BodyRead> read(std::string body) { co_return serve::BodyRead{std::move(body)}; }

    routing::ServingRoutes local() const {
        routing::ServingRoutes routes;
        routes.backend_port = engine.port();
        return routes;
    }

    static std::string header(const serve::ApiReply& reply, std::string_view name) {
        const auto it = reply.headers.find(name);
        return it == reply.headers.end() ? std::string("<none>") : std::string(it->value());
    }
};

TEST_F(RemoteForwardTest, TheModelListHoldsOnlyTheOfferedModels) {
    engine.on("GET", "/v1/models",
              Reply::json(R"({"object":"list","data":[{"id":"qwen","object":"model"},{"id":"private","object":"model"}]})"));
    const auto reply = forward("GET", "/v1/models", "", local(), {"qwen"});
    EXPECT_EQ(reply.status, 200u);
    // The entry "private" is gone and the remaining list is written anew with sorted keys, so
    // "data" now comes before "object".
    EXPECT_EQ(reply.body, R"({"data":[{"id":"qwen","object":"model"}],"object":"list"})");
}

TEST_F(RemoteForwardTest, ACompletionForAModelNotOfferedIsRefusedAtTheGate) {
    engine.on("POST", "/v1/chat/completions", Reply::json("{}"));
    struct Case {
        std::string body;
        unsigned status;
        std::string gate;
    };
    // A body that is not JSON names no model, so it is refused just like a model that is not
    // offered and does not reach the engine.
    const std::vector<Case> cases{
        {R"({"model":"qwen"})", 200, "<none>"},
        {R"({"model":"private"})", 503, "model-not-offered"},
        {"not json", 503, "model-not-offered"},
    };
    for (const auto& c : cases) {
        const auto reply = forward("POST", "/v1/chat/completions", c.body, local(), {"qwen"});
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(header(reply, "x-ulmex-peer-gate"), c.gate) << c.body;
    }
    // Three requests were made, and only the one for the offered model got through.
    EXPECT_EQ(engine.request_count(), 1u);
}

TEST_F(RemoteForwardTest, ARemoteRequestIsNeverPassedOnToAnotherDevice) {
    FakeHttpServer peer;
    routing::ServingRoutes routes;
    routes.route = routing::PeerRoute{peer.url("")};
    const auto reply = forward("POST", "/v1/chat/completions", R"({"model":"qwen"})", routes, {"qwen"});
    EXPECT_EQ(reply.status, 503u);
    // The model is offered, so the gate lets the request pass. The missing gate header shows that
    // the 503 comes from the route to a peer.
    EXPECT_EQ(header(reply, "x-ulmex-peer-gate"), "<none>");
    EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
