/*
 * Runs the serving proxy inside the test process on two io threads and gives the test thread
 * blocking calls to steer and observe it. Inputs are senders the proxy subscribes to in start(),
 * so a test can publish routes, signals or credentials before and after that. What comes back, the
 * end status and the usage samples, is written by handlers under mutex_ and polled by the wait
 * functions. A small blocking HTTP client and builders for a raw request and a simple policy
 * complete the set.
 */
#include "serve/gateway_harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "support/free_port.hpp"

namespace qelt_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace qelt_core;

asio::awaitable<Result<json::Value>> ScriptedAgent::run(json::Value request) {
    {
        // The lock ends with this block, before the pause: a coroutine may resume on another
        // thread, and a mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mutex);
        requests.push_back(request);
    }
    const int now_running = ++running;
    int seen = most_running.load();
    // Raises the recorded peak without a lock. A failed exchange reloads seen: if this call is the
    // second and another has just stored 3, seen becomes 3 and the loop stops, so the peak never
    // goes down.
    while (now_running > seen && !most_running.compare_exchange_weak(seen, now_running)) {
    }
    if (pause.count() > 0) {
        // A timer instead of a sleep leaves the io thread free, so that calls can overlap and be
        // counted.
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    --running;
    std::lock_guard lock(mutex);
    if (reply) co_return *reply;
    co_return fail(CoreError::message("agent framework unreachable"));
}

GatewayHarness::GatewayHarness(serve::GatewayOptions options)
    : routes(std::make_shared<const routing::ServingRoutes>()),
      origins(std::make_shared<const std::set<std::string>>()),
      offers(std::make_shared<const std::set<std::string>>()),
      signals(std::make_shared<const routing::SignalSnapshot>()),
      credentials(credential::empty_verifier()),
      lan_switch(std::in_place, false),
      usage(std::make_shared<serve::ServeSampleChannel>(io, serve::kServeSampleCapacity)),
      router(std::make_shared<routing::Router>()),
      breaker(std::make_shared<routing::Breaker>(system_clock())),
      agent(std::make_shared<ScriptedAgent>()),
      options_(std::move(options)),
      work_(io.get_executor()) {
    // Chosen here rather than by the proxy, so port() and url() can be used before start().
    if (!options_.port) options_.port = qelt_test::free_loopback_port();
    lan_state_sender_.emplace(false);
    // Subscribed before start() moves the sender away, so the first state the proxy publishes is
    // not missed.
    lan_state_ = lan_state_sender_->subscribe();
}

// Dropping the LAN switch sender comes first, so the proxy can end while the io threads still run.
// The wait is bounded, so a proxy that hangs delays a test by about ten seconds at most. io is
// then stopped, because the sample collector may still be waiting on its channel, and the threads
// are joined before the members go away.
GatewayHarness::~GatewayHarness() {
    lan_switch.reset();
    wait_ended(std::chrono::seconds(10));
    work_.reset();
    io.stop();
    for (auto& thread : threads_) thread.join();
}

// Can be called once per harness, since it moves the LAN state sender into the proxy. It returns
// true once the proxy has published a LAN state, and false if the proxy ended first or the time
// ran out.
bool GatewayHarness::start() {
    serve::GatewayInputs inputs{routes.subscribe(),   origins.subscribe(),     offers.subscribe(),
                                signals.subscribe(),  credentials.subscribe(), lan_switch->subscribe(),
                                std::move(*lan_state_sender_), usage, agent, router, breaker, system_clock()};
    lan_state_sender_.reset();
    asio::co_spawn(io, serve::run_serving_proxy(std::move(inputs), options_), [this](std::exception_ptr failure, Status status) {
        std::lock_guard lock(mutex_);
        // An exception is turned into a failed status, so that a test sees it as the proxy's end.
        ended_ = failure ? fail(CoreError::message("gateway threw")) : std::move(status);
    });
    // Collects usage samples as the daemon would.
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
        for (;;) {
            auto [ec, sample] = co_await usage->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Taken after the await and released at the end of the round, so it is not held while
            // the coroutine is suspended.
            std::lock_guard lock(mutex_);
            samples_.push_back(std::move(sample));
            ++sample_total_;
        }
    }, asio::detached);
    // Both coroutines are spawned before the threads start, so run() finds work at once; work_
    // keeps it from returning when there is none.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    return wait_bound().has_value();
}

std::optional<bool> GatewayHarness::wait_bound(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The state is looked at before the end status, so a proxy that published and then ended
        // still yields its value.
        if (lan_state_->has_changed()) return lan_state_->borrow_and_update();
        {
            std::lock_guard lock(mutex_);
            if (ended_) return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

// Looks at least once, even with a limit of zero. A harness that was never started has no threads
// and gets an empty result at once, which spares its destructor the full wait.
std::optional<Status> GatewayHarness::wait_ended(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (ended_ || threads_.empty()) return ended_;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string GatewayHarness::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

void GatewayHarness::serve_locally(std::uint16_t backend_port) {
    routing::ServingRoutes serving;
    serving.route = routing::Route{};
    serving.backend_port = backend_port;
    set_routes(std::move(serving));
}

// The name "k1" must match the key named in a policy's KeyDestination. Each call publishes a whole
// new set of routes, so a later serve_locally() drops the key.
void GatewayHarness::serve_with_key(std::uint16_t backend_port, std::string secret) {
    routing::ServingRoutes serving;
    serving.backend_port = backend_port;
    serving.provider_keys["k1"] = std::move(secret);
    set_routes(std::move(serving));
}

// Replaces the whole snapshot, so signals sent earlier are gone.
void GatewayHarness::report_cpu(double pct) {
    signals.send(std::make_shared<const routing::SignalSnapshot>(
        routing::SignalSnapshot{{"device.cpu_pct", routing::Scalar(pct)}}));
}

void GatewayHarness::set_routes(routing::ServingRoutes serving) {
    routes.send(std::make_shared<const routing::ServingRoutes>(std::move(serving)));
}

void GatewayHarness::set_origins(std::set<std::string> names) {
    origins.send(std::make_shared<const std::set<std::string>>(std::move(names)));
}

void GatewayHarness::set_offers(std::set<std::string> models) {
    offers.send(std::make_shared<const std::set<std::string>>(std::move(models)));
}

std::vector<serve::ServeSample> GatewayHarness::take_samples() {
    std::lock_guard lock(mutex_);
    return std::exchange(samples_, {});
}

// Counts samples since the start, including those already taken: after one was taken,
// wait_samples(2) waits for one more.
bool GatewayHarness::wait_samples(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (sample_total_ >= count) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string HttpReply::header(std::string_view name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

// Opens a new connection for the call and blocks without a time limit. A refused connection or a
// broken reply throws and becomes an empty result, while an error status is returned as a normal
// reply.
std::optional<HttpReply> http_call(std::uint16_t port, std::string_view method, std::string_view target,
                                   std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        bhttp::request<bhttp::string_body> request;
        request.method_string(method);
        request.target(target);
        request.version(11);
        bool host_given = false;
        for (const auto& [name, value] : headers) {
            if (name == "Host") host_given = true;
            // insert() keeps repeated names as separate fields, where set() would replace the
            // earlier value.
            request.insert(name, value);
        }
        if (!host_given) request.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
        request.body() = std::move(body);
        // The POST case matters for an empty body, which then still carries a Content-Length of 0.
        if (!request.body().empty() || method == "POST") request.prepare_payload();
        bhttp::write(socket, request);
        boost::beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        // Lifts Beast's default limit, so a large reply is not mistaken for a failed call.
        parser.body_limit(boost::none);
        bhttp::read(socket, buffer, parser);
        HttpReply reply;
        reply.status = parser.get().result_int();
        for (const auto& field : parser.get()) reply.headers.insert(field.name_string(), field.value());
        reply.body = std::move(parser.get().body());
        return reply;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// For tests that write to a socket themselves and do not wait for an answer. The length is the
// body's size in bytes.
std::string raw_chat_request(std::string_view body) {
    return fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       body.size(), body);
}

qelt_core::routing::RoutingPolicyDocument always_policy(qelt_core::routing::Destination to,
                                                        std::vector<qelt_core::routing::ChainDestination> chain) {
    namespace routing = qelt_core::routing;
    routing::Rule rule;
    rule.id = "r1";
    rule.name = "always";
    // One group with one condition: any reading from 0.0 up matches. The rule depends on the
    // signal being published, so tests pair this policy with report_cpu().
    rule.match.any.push_back(routing::Group{{routing::Condition{"device.cpu_pct", routing::Op::Ge, routing::Scalar(0.0)}}});
    rule.to = std::move(to);
    rule.chain = std::move(chain);
    routing::RoutingPolicyDocument policy;
    policy.policy_id = "p";
    policy.revision = "1";
    policy.rules.push_back(std::move(rule));
    policy.default_destination = routing::DeviceDestination{};
    return policy;
}

}  // namespace qelt_test
