/*
 * Sends requests to a gateway from processes under different uids and checks which destinations
 * each one reaches. A test calls start with a routing policy, which puts a fake engine and a fake
 * cloud provider behind the gateway; request_as then forks a child that takes the uid, connects
 * over loopback and pipes the raw reply back. Replies are read together with the request counts of
 * the fakes, since a refusal must also mean that nothing went upstream. The fixture skips unless
 * it runs as root, because changing to another uid needs that right.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "json/json.hpp"
#include "routing/router.hpp"
#include "serve/gateway_harness.hpp"
#include "support/fake_http_server.hpp"

// The serving port as other users of this machine meet it: the local engine is theirs too,
// what spends the device's credentials or runs code is not.
namespace {

using namespace qelt_core;
using qelt_test::always_policy;
using qelt_test::FakeHttpServer;
using qelt_test::GatewayHarness;
using qelt_test::Reply;

// The uid needs no account on the machine, as setuid takes the bare number from root. It must
// differ from the test's own uid, which the fixture requires to be 0.
constexpr unsigned kOtherUid = 4242;
constexpr std::string_view kChat = R"({"model":"qwen","messages":[{"role":"user","content":"hi"}]})";

// `Connection: close` is needed: the child in request_as reads until the stream ends, and on a
// connection kept open it would go on waiting after the reply.
std::string raw_request(std::string_view target, std::string_view body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                       target, body.size(), body);
}

// `status` stays 0 when the reply does not begin with an HTTP/1.1 status line, so a missing reply
// fails any status check.
struct RawReply {
    unsigned status = 0;
    std::string body;
};

// One request to the gateway from a process running as `uid`: a child that takes the uid and
// does nothing but system calls (this process has threads; a forked child may not allocate).
RawReply request_as(unsigned uid, std::uint16_t port, const std::string& request) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group changes first: once setuid has given up root, a change to another group would
        // be refused. The exit codes 2 to 5 tell the parent which step failed.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) ::_exit(4);
        char chunk[4096];
        for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
            if (::write(pipe_fds[1], chunk, std::size_t(got)) != got) ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // With the parent's copy of the write end closed, this loop ends when the child exits. Reading
    // comes before waitpid because a reply larger than the pipe's buffer would otherwise block the
    // child while the parent waits for it.
    std::string raw;
    char chunk[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) raw.append(chunk, std::size_t(got));
    ::close(pipe_fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    RawReply reply;
    // The code sits at offset 9, right after the nine characters of "HTTP/1.1 ": "HTTP/1.1 403
    // Forbidden" gives 403. The size check makes sure all three digits' places exist.
    if (raw.starts_with("HTTP/1.1 ") && raw.size() >= 12) reply.status = unsigned(std::stoul(raw.substr(9, 3)));
    if (const auto head_end = raw.find("\r\n\r\n"); head_end != std::string::npos) reply.body = raw.substr(head_end + 4);
    return reply;
}

class LocalUsers : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so both servers outlive the gateway that sends to
    // them.
    FakeHttpServer engine;
    FakeHttpServer cloud;
    std::unique_ptr<GatewayHarness> gateway;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user (uid " << kOtherUid << ")";
        engine.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"from engine"}}]})"));
        cloud.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"from cloud"}}]})"));
    }

    // The `openai` provider's base is pointed at the fake cloud, so a policy that names key k1
    // ends there with sk-owner as its bearer token. Engine, key and policy are in place before the
    // gateway starts.
    void start(const routing::RoutingPolicyDocument& policy) {
        serve::GatewayOptions options;
        options.provider_bases["openai"] = cloud.url("/v1");
        gateway = std::make_unique<GatewayHarness>(options);
        gateway->serve_with_key(engine.port(), "sk-owner");
        ASSERT_TRUE(routing::install_routing_policy(*gateway->router, policy));
        gateway->report_cpu(10.0);
        ASSERT_TRUE(gateway->start());
    }

    // The error code is checked beside the status because a 403 alone does not say why: a foreign
    // Origin or Host is answered with 403 as well.
    static void expect_refused(const RawReply& reply) {
        EXPECT_EQ(reply.status, 403u) << reply.body;
        auto body = json::parse_json(reply.body);
        ASSERT_TRUE(body) << reply.body;
        const auto* error = body->find("error");
        ASSERT_NE(error, nullptr) << reply.body;
        EXPECT_EQ(*error->find("type"), json::Value("permission_error"));
        EXPECT_EQ(*error->find("code"), json::Value("local_user_not_allowed"));
    }
};

TEST_F(LocalUsers, AnotherUserIsKeptOffTheCloudKeysWhileTheOwnerUsesThem) {
    start(always_policy(routing::KeyDestination{"k1", "openai", "gpt-test"}));
    expect_refused(request_as(kOtherUid, gateway->port(), raw_request("/v1/chat/completions", kChat)));
    EXPECT_EQ(cloud.request_count(), 0u);

    const auto own = request_as(::geteuid(), gateway->port(), raw_request("/v1/chat/completions", kChat));
    EXPECT_EQ(own.status, 200u) << own.body;
    EXPECT_NE(own.body.find("from cloud"), std::string::npos) << own.body;
    ASSERT_EQ(cloud.request_count(), 1u);
    EXPECT_EQ(cloud.requests().at(0).headers.get("Authorization"), "Bearer sk-owner");
}

TEST_F(LocalUsers, AnotherUserIsServedByTheLocalEngineOnlyNeverItsFallback) {
    start(always_policy(routing::DeviceDestination{}, {routing::KeyDestination{"k1", "openai", "gpt-test"}}));
    const auto served = request_as(kOtherUid, gateway->port(), raw_request("/v1/chat/completions", kChat));
    EXPECT_EQ(served.status, 200u) << served.body;
    EXPECT_NE(served.body.find("from engine"), std::string::npos) << served.body;

    // The policy names key k1 as its fallback, and a failing engine is the occasion for using it.
    // The other user must get the engine's 503 itself, with the cloud's count still at 0.
    engine.on("POST", "/v1/chat/completions", Reply::json(R"({"error":"down"})", 503));
    const auto failed = request_as(kOtherUid, gateway->port(), raw_request("/v1/chat/completions", kChat));
    EXPECT_EQ(failed.status, 503u) << failed.body;
    EXPECT_EQ(cloud.request_count(), 0u);
}

// The empty request list shows that the refusal comes before the agent is reached; the owner's
// request then adds exactly one.
TEST_F(LocalUsers, TheAgentRouteRunsOnlyForTheOwner) {
    start(always_policy(routing::DeviceDestination{}));
    expect_refused(request_as(kOtherUid, gateway->port(), raw_request("/v1/agent/run", "{}")));
    EXPECT_TRUE(gateway->agent->requests.empty());
    const auto own = request_as(::geteuid(), gateway->port(), raw_request("/v1/agent/run", "{}"));
    EXPECT_EQ(own.status, 200u) << own.body;
    EXPECT_EQ(gateway->agent->requests.size(), 1u);
}

}  // namespace
