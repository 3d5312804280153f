#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "credential/membership.hpp"
#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "foundation/watch.hpp"
#include "routing/breaker.hpp"
#include "routing/placement.hpp"
#include "routing/router.hpp"
#include "serve/agent_queue.hpp"
#include "serve/forward.hpp"
#include "serve/limits.hpp"
#include "serve/serve_sample.hpp"
#include "transport/http/client.hpp"

// The serving gateway as the daemon starts it: the local OpenAI-style API on the serving port.
namespace qelt_core::serve {

// Every upstream request of the gateway ends within this, body included.
inline constexpr std::chrono::seconds kUpstreamTimeout{600};

// What the daemon hands the gateway; it creates every channel before it starts the task.
struct GatewayInputs {
    WatchReceiver<routing::SharedServingRoutes> serving_routes;
    WatchReceiver<SharedNames> allowed_origins;
    WatchReceiver<SharedNames> offered_models;
    WatchReceiver<SharedSignals> signals;
    WatchReceiver<credential::CredentialState> credentials;
    WatchReceiver<bool> lan_switch;
    WatchSender<bool> lan_state;  // bound beyond loopback, after each bind
    std::shared_ptr<ServeSampleChannel> usage_sender;
    std::shared_ptr<AgentRunner> agent;
    std::shared_ptr<routing::Router> router;
    std::shared_ptr<routing::Breaker> breaker;
    std::shared_ptr<Clock> clock = system_clock();
};

// What a host may change; production uses the defaults.
struct GatewayOptions {
    // None: QELT_SERVE_PORT, default 8100.
    std::optional<std::uint16_t> port;
    ServeLimits limits;
    // Event loops (threads) serving the connections; 0: one per core, at most four.
    std::size_t event_loops = 0;
    AgentQueueLimits agent_limits;
    // Options of the upstream client; its total time-out is always 600 s and it never
    // follows redirects.
    transport::http::ClientOptions http_options;
    // Cloud providers reached at another API base than their own, by name (test fakes).
    ProviderBases provider_bases;
};

// Runs until the LAN switch's publisher goes (success) or the serving port cannot be bound
// at the first attempt (an error).
boost::asio::awaitable<Status> run_serving_proxy(GatewayInputs inputs, GatewayOptions options = {});

}  // namespace qelt_core::serve
