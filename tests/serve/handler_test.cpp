/*
 * Runs the request handler without sockets. A test describes a request as a Call, the fixture
 * turns it into an ApiRequest whose body comes from a small coroutine, and the handler runs to its
 * end on the fixture's io_context. The gateway state reads its inputs through receivers subscribed
 * to the fixture's senders, so a test changes the switch, the origins or the credentials by
 * sending a value before its next call. Tests that change the agent limits build the state again
 * so that its queue is made with them. The last test stands apart and compares address parsing
 * with that of Asio.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "serve/gateway_harness.hpp"
#include "serve/handler.hpp"
#include "serve/host_check.hpp"
#include "support/async_run.hpp"
#include "support/es256_signer.hpp"
#include "support/free_port.hpp"

namespace {

namespace asio = boost::asio;
using namespace qelt_core;
using qelt_test::Es256Signer;

// A private network address outside the loopback range, so a call from it counts as remote.
constexpr std::string_view kRemote = "192.168.7.20";

// The body is taken by value so that the coroutine owns it; a reference could dangle by the time
// the handler awaits the result.
asio::awaitable<serve::BodyRead> fixed_body(std::string body) { co_return serve::BodyRead{std::move(body)}; }
// Gives no body, only the reason, so the handler's answer depends on the kind of failure alone.
asio::awaitable<serve::BodyRead> failed_body(serve::BodyFailure failure) {
    co_return serve::BodyRead{std::nullopt, failure};
}

// Signs a token that expires `expires_in` seconds from now; a negative value gives one that has
// already expired, such as -3600 for an hour ago. The key id, issuer, audience and organisation
// equal those of the fixture's keyset, so a test can make the token fail by its expiry or its
// signing key alone.
std::string membership_token(const Es256Signer& signer, std::int64_t expires_in) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return signer.token(R"({"alg":"ES256","typ":"ulmex-device-membership+jwt","kid":"k1"})",
                        fmt::format(R"({{"exp":{},"iss":"https://issuer","aud":"peers","sub":"dev-2","org_id":"org-1","iat":1,"jti":"j"}})",
                                    now + expires_in));
}

// The defaults make an accepted request, a loopback GET of /healthz that gets 200, so a case names
// only the fields in which it differs.
struct Call {
    std::string method = "GET";
    std::string target = "/healthz";
    std::string peer = "127.0.0.1";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, this takes the place of `body`, which is then not used.
    std::optional<serve::BodyFailure> body_failure;
    // Cases that bring their own Host field turn this off, so that the default one is not sent
    // beside it.
    bool host = true;  // send "Host: 127.0.0.1:8100"
};

class HandlerTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the client and the agent queue inside the state use
    // its executor.
    asio::io_context io;
    std::shared_ptr<qelt_test::ScriptedAgent> agent = std::make_shared<qelt_test::ScriptedAgent>();
    WatchSender<routing::SharedServingRoutes> routes{std::make_shared<const routing::ServingRoutes>(dead_local())};
    WatchSender<serve::SharedNames> origins{std::make_shared<const std::set<std::string>>()};
    WatchSender<serve::SharedNames> offers{std::make_shared<const std::set<std::string>>()};
    WatchSender<serve::SharedSignals> signals{std::make_shared<const routing::SignalSnapshot>()};
    // Has to stay above `credentials`, whose initialiser reads the public key; members are
    // initialised in the order of their declaration.
    Es256Signer signer;
    WatchSender<credential::CredentialState> credentials{credential::build_verification_keyset(
        "org-1", "https://issuer", "peers", {control::VerificationKey{"k1", "ES256", signer.public_key_pem()}})};
    WatchSender<bool> lan_switch{false};
    serve::AgentQueueLimits agent_limits;
    std::unique_ptr<serve::GatewayState> state;

    // Forwarding to this port fails, so an admitted model request ends with 502 and a refused one
    // with 401. That tells the two apart without an engine.
    static routing::ServingRoutes dead_local() {
        routing::ServingRoutes serving;
        serving.backend_port = qelt_test::free_loopback_port();  // nothing answers there
        return serving;
    }

    void SetUp() override { build_state(); }

    // Replaces the state with one that has a new queue, router and breaker but the same senders
    // and agent. No request may be in progress at that point, since the handler works on a
    // reference to the state.
    void build_state() {
        state = std::make_unique<serve::GatewayState>(serve::GatewayState{
            transport::http::Client(io.get_executor()), routes.subscribe(), origins.subscribe(), offers.subscribe(),
            signals.subscribe(), credentials.subscribe(), lan_switch.subscribe(),
            std::make_shared<serve::ServeSampleChannel>(io, serve::kServeSampleCapacity),
            std::make_shared<serve::AgentQueue>(io.get_executor(), agent, system_clock(), agent_limits),
            std::make_shared<routing::Router>(), std::make_shared<routing::Breaker>(system_clock()), system_clock(),
            nullptr});
    }

    serve::ApiRequest request_of(const Call& call) {
        serve::ApiRequest request;
        request.method = call.method;
        request.target = call.target;
        if (call.host) request.headers.insert("Host", "127.0.0.1:8100");
        for (const auto& [name, value] : call.headers) request.headers.insert(name, value);
        if (call.body_failure) {
            // The lambdas copy what they need out of the Call, because a request may be handled
            // after the Call it was made from is gone, as in the queue test below.
            request.read_body = [failure = *call.body_failure] { return failed_body(failure); };
        } else {
            request.read_body = [body = call.body] { return fixed_body(body); };
        }
        return request;
    }

    // Returns only when the handler has finished, so the local request and the caller's Call
    // outlive the coroutine that uses them.
    serve::ApiReply handle(const Call& call) {
        auto request = request_of(call);
        return qelt_test::run_to_end(io, serve::handle_api_request(request, call.peer, *state));
    }

    static std::string header(const serve::ApiReply& reply, std::string_view name) {
        // Written ahead of the other fields when the reply goes out.
        if (name == "Vary" && reply.vary_origin) return "Origin";
        const auto it = reply.headers.find(name);
        return it == reply.headers.end() ? std::string("<none>") : std::string(it->value());
    }
};

TEST_F(HandlerTest, AdmissionByClientHostCredentialAndSwitch) {
    const std::string valid = membership_token(signer, 3600);
    const std::string expired = membership_token(signer, -3600);
    // Signed with a new key under the same key id "k1" and with the same claims, so only the
    // signature can give it away.
    const std::string foreign = membership_token(Es256Signer(), 3600);
    struct Case {
        const char* what;
        Call call;
        bool lan = false;
        unsigned status;
    };
    // For a remote peer, 401 means refused and 502 means admitted and then forwarded to the dead
    // port. The exemption of /healthz covers the method and the exact path: "/healthz?x=1" gets
    // 200, while "/healthz/" and a POST get 401. From loopback the same POST passes admission and
    // gets 404, as no such route exists.
    const std::vector<Case> cases{
        {"loopback healthz", {}, false, 200},
        {"other 127 address", {.peer = "127.3.4.5"}, false, 200},
        {"IPv6 loopback", {.peer = "::1"}, false, 200},
        {"remote healthz without credential", {.peer = std::string(kRemote)}, false, 200},
        {"remote healthz with a query", {.target = "/healthz?x=1", .peer = std::string(kRemote)}, false, 200},
        {"remote healthz with a slash", {.target = "/healthz/", .peer = std::string(kRemote)}, false, 401},
        {"mapped loopback is remote", {.target = "/v1/models", .peer = "::ffff:127.0.0.1"}, false, 401},
        {"remote options", {.method = "OPTIONS", .target = "/nowhere", .peer = std::string(kRemote)}, false, 204},
        {"remote models without credential", {.target = "/v1/models", .peer = std::string(kRemote)}, true, 401},
        {"valid credential, switch off",
         {.target = "/v1/models", .peer = std::string(kRemote), .headers = {{"x-ulmex-device-credential", valid}}},
         false, 401},
        {"valid credential, switch on",
         {.target = "/v1/models", .peer = std::string(kRemote), .headers = {{"x-ulmex-device-credential", valid}}},
         true, 502},
        {"expired credential",
         {.target = "/v1/models", .peer = std::string(kRemote), .headers = {{"x-ulmex-device-credential", expired}}},
         true, 401},
        {"credential of another key",
         {.target = "/v1/models", .peer = std::string(kRemote), .headers = {{"x-ulmex-device-credential", foreign}}},
         true, 401},
        {"credential with a byte outside the printable range",
         {.target = "/v1/models", .peer = std::string(kRemote), .headers = {{"x-ulmex-device-credential", valid + "\x7f"}}},
         true, 401},
        {"loopback POST healthz", {.method = "POST", .headers = {{"Content-Type", "application/json"}}}, false, 404},
        {"remote POST healthz", {.method = "POST", .peer = std::string(kRemote)}, false, 401},
        {"loopback HEAD healthz", {.method = "HEAD"}, false, 404},
        {"loopback unknown path", {.target = "/v2/anything"}, false, 404},
        {"rebinding Host", {.headers = {{"Host", "evil.example:8100"}}, .host = false}, false, 403},
        {"no Host at all", {.host = false}, false, 403},
        {"localhost Host", {.headers = {{"Host", "localhost:8100"}}, .host = false}, false, 200},
        {"IPv6 Host", {.headers = {{"Host", "[::1]:8100"}}, .host = false}, false, 200},
        {"Host that only starts with localhost", {.headers = {{"Host", "localhost.evil.example"}}, .host = false}, false, 403},
    };
    for (const auto& c : cases) {
        // Sent for every case, as the switch would otherwise keep the value of the case before.
        lan_switch.send(c.lan);
        const auto reply = handle(c.call);
        EXPECT_EQ(reply.status, c.status) << c.what;
        // Refusals are checked for it as well as successes.
        EXPECT_EQ(header(reply, "Vary"), "Origin") << c.what;
    }
}

// The credentials are read anew for the first request after they change, and only then.
TEST_F(HandlerTest, ARequestSeesTheCredentialsAsTheyAreNow) {
    const Call with_token{.target = "/v1/models",
                          .peer = std::string(kRemote),
                          .headers = {{"x-ulmex-device-credential", membership_token(signer, 3600)}}};
    const Call healthz{.peer = std::string(kRemote)};
    lan_switch.send(true);
    // Compared with 401 alone, because only admission matters here and not how the forwarding
    // ends.
    EXPECT_NE(handle(with_token).status, 401u);
    // With no keys to check against, the token that was just accepted has to be refused.
    credentials.send(credential::empty_verifier());
    EXPECT_EQ(handle(with_token).status, 401u);
    // A request that needs no credential comes between two that do; it must not change the outcome
    // of the one after it.
    EXPECT_EQ(handle(healthz).status, 200u);
    EXPECT_EQ(handle(with_token).status, 401u);
    // Puts the same key back, so the unchanged token has to be accepted again by the same state.
    credentials.send(credential::build_verification_keyset(
        "org-1", "https://issuer", "peers", {control::VerificationKey{"k1", "ES256", signer.public_key_pem()}}));
    EXPECT_NE(handle(with_token).status, 401u);
}

TEST_F(HandlerTest, AForeignOriginIsRefusedOutsideThePreflight) {
    // The list holds one origin. The localhost origin in the cases is accepted without being in
    // it.
    origins.send(std::make_shared<const std::set<std::string>>(std::set<std::string>{"https://app.example"}));
    struct Case {
        std::string method;
        std::string origin;
        unsigned status;
        std::string allow_origin;
    };
    const std::vector<Case> cases{
        {"GET", "https://evil.example", 403, "<none>"},
        {"GET", "https://app.example", 200, "https://app.example"},
        {"GET", "http://localhost:5173", 200, "http://localhost:5173"},
        {"GET", "HTTP://localhost", 403, "<none>"},
        {"OPTIONS", "https://evil.example", 204, "<none>"},
    };
    for (const auto& c : cases) {
        const auto reply = handle({.method = c.method, .headers = {{"Origin", c.origin}}});
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.origin;
        EXPECT_EQ(header(reply, "Access-Control-Allow-Origin"), c.allow_origin) << c.origin;
    }
}

TEST_F(HandlerTest, PostBodiesMustBeJson) {
    // A browser can send the two refused types to another origin without a preflight, so the JSON
    // requirement also forces one. The accepted type is matched without regard to case or to
    // parameters such as the charset.
    const std::vector<std::pair<std::optional<std::string>, unsigned>> cases{
        {std::nullopt, 415},
        {"text/plain", 415},
        {"application/x-www-form-urlencoded", 415},
        {"application/json", 200},
        {"Application/JSON; charset=utf-8", 200},
    };
    for (const auto& [type, status] : cases) {
        // The agent route is used because the scripted agent answers it with 200 and no engine is
        // needed.
        Call call{.method = "POST", .target = "/v1/agent/run", .body = "{}"};
        if (type) call.headers.emplace_back("Content-Type", *type);
        EXPECT_EQ(handle(call).status, status) << type.value_or("(none)");
    }
}

TEST_F(HandlerTest, TheAgentRouteAnswersWithTwoEvents) {
    agent->reply = json::Value(json::Object{{"answer", json::Value("42")}, {"steps", json::Value(2)}});
    const auto reply = handle({.method = "POST", .target = "/v1/agent/run",
                               .headers = {{"Content-Type", "application/json"}}, .body = R"({"task":"sum"})"});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(header(reply, "Content-Type"), "text/event-stream");
    // The whole result is one event and the end mark another. The string "42" keeps its quotes and
    // the number 2 has none.
    EXPECT_EQ(reply.body, "data: {\"answer\":\"42\",\"steps\":2}\n\ndata: [DONE]\n\n");
    ASSERT_EQ(agent->requests.size(), 1u);
    EXPECT_EQ(agent->requests[0], json::Value(json::Object{{"task", json::Value("sum")}}));
}

TEST_F(HandlerTest, TheAgentRouteRefusesWhatItCannotRun) {
    struct Case {
        const char* what;
        Call call;
        bool agent_fails = false;
        unsigned status;
    };
    const std::vector<std::pair<std::string, std::string>> json_type{{"Content-Type", "application/json"}};
    const std::vector<Case> cases{
        {"empty body", {.method = "POST", .target = "/v1/agent/run", .headers = json_type}, false, 400},
        {"not JSON", {.method = "POST", .target = "/v1/agent/run", .headers = json_type, .body = "{"}, false, 400},
        {"unreadable body",
         {.method = "POST", .target = "/v1/agent/run", .headers = json_type, .body_failure = serve::BodyFailure::Unreadable},
         false, 400},
        {"body over the limit",
         {.method = "POST", .target = "/v1/agent/run", .headers = json_type, .body_failure = serve::BodyFailure::TooLarge},
         false, 413},
        {"failing agent", {.method = "POST", .target = "/v1/agent/run", .headers = json_type, .body = "{}"}, true, 502},
    };
    for (const auto& c : cases) {
        // Without a reply the agent gives an error. The reply is not restored afterwards, so a
        // case that needs a working agent has to come before this one.
        if (c.agent_fails) agent->reply.reset();
        EXPECT_EQ(handle(c.call).status, c.status) << c.what;
    }
    // Even an admitted peer may not run the agent on this device.
    lan_switch.send(true);
    // The switch is on and the credential is valid, so the peer passes admission and the 403 comes
    // from the route's own rule. The agent still has no reply here, so a run would have shown as
    // 502.
    const std::string valid = membership_token(signer, 3600);
    EXPECT_EQ(handle({.method = "POST", .target = "/v1/agent/run", .peer = std::string(kRemote),
                      .headers = {{"Content-Type", "application/json"}, {"x-ulmex-device-credential", valid}},
                      .body = "{}"})
                  .status,
              403u);
}

TEST_F(HandlerTest, AgentRunsTakeTurnsAndAFullQueueIsRefused) {
    // Of three requests one runs, one waits and the third finds the queue full, which gives two
    // 200s and one 503.
    agent_limits.max_waiting = 1;
    build_state();
    // Keeps the first run in progress while the other two requests arrive.
    agent->pause = std::chrono::milliseconds(100);
    std::vector<unsigned> statuses;
    // Filled completely before the first coroutine is spawned, because a growing vector would move
    // requests that a coroutine already refers to.
    std::vector<serve::ApiRequest> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(request_of({.method = "POST", .target = "/v1/agent/run",
                                       .headers = {{"Content-Type", "application/json"}}, .body = "{}"}));
    }
    const std::string peer = "127.0.0.1";  // the coroutines hold it by reference
    for (auto& request : requests) {
        asio::co_spawn(io, serve::handle_api_request(request, peer, *state),
                       [&](std::exception_ptr, serve::ApiReply reply) { statuses.push_back(reply.status); });
    }
    // Runs all three handlers on this one thread until no work is left, so `statuses` needs no
    // lock.
    io.run();
    // The refusal can come before the runs end, so the statuses are compared without regard to
    // their order.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 503}));
    EXPECT_EQ(agent->most_running.load(), 1);
}

TEST_F(HandlerTest, AnAgentRunOverItsTimeLimitGets504) {
    // The limit is 50 ms against a pause of 5 seconds, so the run cannot finish in time.
    agent_limits.timeout = std::chrono::milliseconds(50);
    build_state();
    agent->pause = std::chrono::seconds(5);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = handle({.method = "POST", .target = "/v1/agent/run",
                               .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
    EXPECT_EQ(reply.status, 504u);
    // The bound lies below the agent's 5 second pause, which shows that the answer did not wait
    // for the run, and leaves ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// The address checks read a text as the one family it can spell: what they get is what
// make_address, which tries both, reads, for well-formed and malformed texts alike.
TEST(AddressOfText, ReadsEveryTextAsMakeAddressDoes) {
    using namespace std::string_view_literals;
    const std::vector<std::string_view> texts = {
        "127.0.0.1", "127.3.4.5", "10.0.0.7", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4.5",
        "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4:80", "::1", "::", "::ffff:127.0.0.1", "fe80::1%1",
        "fe80::1%", "[::1]", "::1]", "1::2::3", "12345::", "localhost", "", ":", "1.2.3.4\0:"sv, "::1\0x"sv,
    };
    for (const auto text : texts) {
        SCOPED_TRACE(std::string(text));
        // With an error code, make_address reports a malformed text instead of throwing.
        boost::system::error_code ec;
        const auto expected = boost::asio::ip::make_address(std::string(text), ec);
        const auto read = serve::address_of_text(text);
        // Both have to agree on whether the text is an address before the values are compared; the
        // list itself does not say which texts are valid.
        ASSERT_EQ(read.has_value(), !ec);
        if (read) {
            EXPECT_EQ(*read, expected);
        }
    }
}

}  // namespace
