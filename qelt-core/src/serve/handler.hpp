#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "credential/membership.hpp"
#include "foundation/clock.hpp"
#include "foundation/watch.hpp"
#include "routing/breaker.hpp"
#include "routing/placement.hpp"
#include "routing/router.hpp"
#include "serve/agent_queue.hpp"
#include "serve/api.hpp"
#include "serve/forward.hpp"
#include "serve/loop_count.hpp"
#include "serve/sample_outbox.hpp"
#include "serve/serve_sample.hpp"
#include "transport/http/client.hpp"

// The local API: who may use it, and what each method and path is answered with.
namespace qelt_core::serve {

// The credential state as the requests of one event loop last read it, with its version.
struct CredentialsSeen {
    std::uint64_t version = 0;
    std::shared_ptr<const credential::CredentialState> state;
};

// The watches a request reads, as the requests of one event loop last took them.
struct WatchesSeen {
    SeenValue<routing::SharedServingRoutes> serving_routes;
    SeenValue<SharedNames> allowed_origins;
    SeenValue<SharedNames> offered_models;
    SeenValue<SharedSignals> signals;
    SeenValue<bool> lan_switch;
};

// What every request of every connection reads: the latest serving state through its
// watches (copied per request, so a request keeps working on what it saw) and the shared
// parts. One for each event loop, whose connections share it; the handler changes nothing
// in it but the credentials it last read.
struct GatewayState {
    transport::http::Client http_client;
    WatchReceiver<routing::SharedServingRoutes> serving_routes;
    WatchReceiver<SharedNames> allowed_origins;
    WatchReceiver<SharedNames> offered_models;
    WatchReceiver<SharedSignals> signals;
    WatchReceiver<credential::CredentialState> credentials;
    WatchReceiver<bool> lan_switch;
    std::shared_ptr<ServeSampleChannel> usage_sender;
    std::shared_ptr<AgentQueue> agent;
    std::shared_ptr<routing::Router> router;
    std::shared_ptr<routing::Breaker> breaker;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<const ProviderBases> provider_bases;
    // The usage samples of the loop this state serves; none: each goes to usage_sender at once.
    std::shared_ptr<SampleOutbox> sample_outbox;
    // The loop's client for local engines and peers.
    std::shared_ptr<UpstreamClient> upstream_client;
    // QELT_COMPACT_TOOL_OUTPUT as it was when the gateway started: the environment is not
    // looked at again for every request.
    bool compact_tool_output = false;
    // Taken from `credentials` again only once they changed: the state holds the device's
    // token and the verifier's names, which a copy for every request would cost as many
    // allocations.
    mutable CredentialsSeen credentials_seen;
    // Likewise the other watches, taken again only once they changed: every loop reading them
    // for every request would otherwise take their locks and counts from the others.
    mutable WatchesSeen watches_seen;
    // What each kind of route forwards through, made from the above on first use: a request
    // reads it rather than copying its shared parts into one of its own.
    mutable std::array<std::optional<ForwardRoute>, 2> routes;
};

// Exactly one reply for every request. Admitted are loopback clients whose Host names this
// machine, any OPTIONS, GET /healthz, and remote clients with a valid membership credential
// while peer serving is on; others get 401 (403 for a loopback request under a foreign Host).
// A request from a page whose Origin may not read the API is refused with 403 (preflights
// excepted), POST bodies must be JSON (415), and /v1/agent/run is for loopback clients only.
// Every reply carries the cross-origin headers.
boost::asio::awaitable<ApiReply> handle_api_request(ApiRequest& request, const ClientPeer& peer,
                                                    const GatewayState& state);
// The same for a client known by its address alone.
boost::asio::awaitable<ApiReply> handle_api_request(ApiRequest& request, const std::string& peer,
                                                    const GatewayState& state);

// The agent route's reply body for a successful run.
std::string agent_event_stream(const json::Value& reply);

}  // namespace qelt_core::serve
