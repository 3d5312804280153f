#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>

#include "credential/membership.hpp"
#include "foundation/watch.hpp"
#include "routing/breaker.hpp"
#include "routing/placement.hpp"
#include "routing/router.hpp"
#include "serve/gateway.hpp"

namespace qelt_test {

// An agent runner that answers with a scripted value or error, optionally after a pause,
// and records the runs it saw and how many were in progress at once.
class ScriptedAgent final : public qelt_core::serve::AgentRunner {
public:
    boost::asio::awaitable<qelt_core::Result<qelt_core::json::Value>> run(qelt_core::json::Value request) override;

    std::mutex mutex;
    std::vector<qelt_core::json::Value> requests;
    std::optional<qelt_core::json::Value> reply = qelt_core::json::Value(qelt_core::json::Object{{"ok", true}});
    std::chrono::milliseconds pause{0};
    std::atomic<int> running = 0;
    std::atomic<int> most_running = 0;
};

// The serving gateway on a free loopback port, on two threads of its own, with every input
// as a sender the test controls. Destroying it drops the switch's publisher, which ends the
// gateway, and then stops the threads.
class GatewayHarness {
public:
    explicit GatewayHarness(qelt_core::serve::GatewayOptions options = {});
    ~GatewayHarness();

    // Starts the gateway and waits for its first bind; false when it ended instead.
    bool start();
    // Waits for the gateway task to end and gives its result.
    std::optional<qelt_core::Status> wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the next bind report on lan_state; its value.
    std::optional<bool> wait_bound(std::chrono::milliseconds limit = std::chrono::seconds(10));

    std::uint16_t port() const { return options_.port.value_or(0); }
    std::string url(std::string_view path = "/") const;

    // Replaces the serving routes with the legacy local route to `backend_port`.
    void serve_locally(std::uint16_t backend_port);
    // Replaces the serving routes with the local engine at `backend_port` and the cloud key
    // "k1" whose secret is `secret`, for a routing policy to choose between.
    void serve_with_key(std::uint16_t backend_port, std::string secret);
    // Sends a signal snapshot of device.cpu_pct alone, so that policies reading it can decide.
    void report_cpu(double pct);
    void set_routes(qelt_core::routing::ServingRoutes routes);
    void set_origins(std::set<std::string> origins);
    void set_offers(std::set<std::string> models);

    // The usage samples sent so far, without waiting.
    std::vector<qelt_core::serve::ServeSample> take_samples();
    // Waits until at least `count` samples have been sent in all.
    bool wait_samples(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

    boost::asio::io_context io;
    qelt_core::WatchSender<qelt_core::routing::SharedServingRoutes> routes;
    qelt_core::WatchSender<qelt_core::serve::SharedNames> origins;
    qelt_core::WatchSender<qelt_core::serve::SharedNames> offers;
    qelt_core::WatchSender<qelt_core::serve::SharedSignals> signals;
    qelt_core::WatchSender<qelt_core::credential::CredentialState> credentials;
    std::optional<qelt_core::WatchSender<bool>> lan_switch;
    std::shared_ptr<qelt_core::serve::ServeSampleChannel> usage;
    std::shared_ptr<qelt_core::routing::Router> router;
    std::shared_ptr<qelt_core::routing::Breaker> breaker;
    std::shared_ptr<ScriptedAgent> agent;

private:
    qelt_core::serve::GatewayOptions options_;
    std::optional<qelt_core::WatchReceiver<bool>> lan_state_;
    std::optional<qelt_core::WatchSender<bool>> lan_state_sender_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::optional<qelt_core::Status> ended_;
    std::vector<qelt_core::serve::ServeSample> samples_;
    std::size_t sample_total_ = 0;
};

// One blocking HTTP/1.1 exchange on a fresh connection, Host "127.0.0.1:{port}" unless given.
struct HttpReply {
    unsigned status = 0;
    boost::beast::http::fields headers;
    std::string body;
    std::string header(std::string_view name) const;
};
std::optional<HttpReply> http_call(std::uint16_t port, std::string_view method, std::string_view target,
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   std::string body = {});

// The bytes of a chat completion request with a JSON `body`, Host "127.0.0.1", for tests that
// write to the socket themselves.
std::string raw_chat_request(std::string_view body);

// A policy whose one rule ("r1") holds whenever device.cpu_pct is reported: to `to`, then
// along `chain`; the default destination is this device.
qelt_core::routing::RoutingPolicyDocument always_policy(qelt_core::routing::Destination to,
                                                        std::vector<qelt_core::routing::ChainDestination> chain = {});

}  // namespace qelt_test
