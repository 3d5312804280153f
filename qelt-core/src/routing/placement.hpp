#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/watch.hpp"
#include "json/value.hpp"
#include "routing/destination.hpp"
#include "routing/route.hpp"

// Turning routing destinations into the upstreams the gateway calls, the built-in cloud
// provider table, the routing inputs besides the policy, and the breaker key of a placement.
//
// API keys travel inside `ServingRoutes` and `CloudUpstream` only: none of these records has a
// debug or JSON rendering, so that a key cannot end up in a log line, an error or the status.
namespace qelt_core::routing {

inline constexpr std::string_view kRoutingTarget = "qelt_core::routing";
inline constexpr std::string_view kPeerRouteEnv = "QUORVANE_PEER_ROUTE";

struct CloudProvider {
    std::string_view name;         // looked up exactly, case-sensitively: "openai", never "OpenAI"
    std::string_view api_base;     // absolute HTTPS URL, no trailing "/"
    std::string_view api_key_env;  // where a device that is not enrolled finds its key
    std::optional<std::pair<std::string_view, std::string_view>> extra_header;  // sent with every request
    bool operator==(const CloudProvider&) const = default;
};

// The seven providers, in a fixed order: gemini, anthropic, openai, kimi, qwen, deepseek, mistral.
const std::vector<CloudProvider>& cloud_providers();
// An entry of the table (stable address for the life of the process), or nullptr.
const CloudProvider* find_cloud_provider(std::string_view name);

// The local engine (llama-swap) on 127.0.0.1.
struct LocalUpstream {
    std::uint16_t port = 0;
    bool operator==(const LocalUpstream&) const = default;
};

// Another device's serving endpoint, called with this device's credential.
struct PeerUpstream {
    std::string endpoint;
    bool operator==(const PeerUpstream&) const = default;
};

// A cloud provider, called with `api_key`.
struct CloudUpstream {
    std::string model;
    std::string api_key;
    const CloudProvider* provider = nullptr;  // never null in a resolved placement
    bool operator==(const CloudUpstream&) const = default;
};

using Upstream = std::variant<LocalUpstream, PeerUpstream, CloudUpstream>;

// One candidate upstream of a request; a plan is an ordered list of them.
struct Placement {
    std::optional<Destination> destination;  // none for the legacy route
    std::optional<std::string> rule_id;      // none for override, default and legacy placements
    Upstream upstream;
    bool operator==(const Placement&) const = default;
};

// Key id to provider API key, as the provider-key refresher last fetched them.
using ProviderKeys = std::unordered_map<std::string, std::string>;

// Everything placement needs besides the policy. Immutable once published: the refresher
// replaces it whole, each request reads the latest one.
struct ServingRoutes {
    std::optional<std::string> cloud_api_key;  // the legacy cloud route's key (environment, not enrolled)
    std::optional<std::string> peer_override;  // QUORVANE_PEER_ROUTE: the legacy route goes there
    routing::Route route;                        // the desired state's legacy route
    ProviderKeys provider_keys;
    std::uint16_t backend_port = 8150;  // QELT_LLM_BACKEND_PORT
    bool env_keys_allowed = false;      // true while the device is not enrolled
    bool operator==(const ServingRoutes&) const = default;
};

using SharedServingRoutes = std::shared_ptr<const ServingRoutes>;

// The routes the daemon publishes at start-up, before the refresher's first pass: the
// desired route, no keys, the backend port from the environment, environment keys not allowed.
ServingRoutes initial_serving_routes(const routing::Route& route);

// The placement of one destination with the given rule id, or none when it cannot be reached:
// a provider missing from the table, a key destination without a usable key (a non-empty
// fetched key, else, while not enrolled, the provider's environment variable), a peer without
// an endpoint. A device destination always resolves to the local engine.
std::optional<Placement> resolve_placement(const Destination& destination, const ServingRoutes& routes,
                                           const std::optional<std::string>& rule_id);

// Each destination resolved in order; unresolved ones are left out. May be empty.
std::vector<Placement> expand_destinations(const std::vector<Destination>& destinations, const ServingRoutes& routes,
                                           const std::optional<std::string>& rule_id);

// The legacy route used while no policy is installed: the forced peer, else the desired route.
// Errors are free text: "unknown cloud provider", "cloud route set but no API key is configured".
Result<Upstream> check_cloud_route(const ServingRoutes& routes);

// The placement's entry in the circuit breaker. A key or peer destination keys as the compact
// JSON {"dest":{...},"rule":"id"|null}; otherwise by upstream: "local", "peer:{endpoint}",
// "cloud:{provider}:{model}". Two rules naming one destination thus fail apart.
std::string placement_key(const Placement& placement);

// The identifying JSON object of a key or peer destination (never a peer's endpoint); none for
// the device.
std::optional<json::Value> destination_to_json(const Destination& destination);

// Rebuilds the routes from the desired route, the enrolment and the fetched keys (reading
// QUORVANE_PEER_ROUTE, the provider's key variable when not enrolled, and the backend port),
// and publishes them only when they differ from the current value. Answers whether it did.
bool resolve_cloud_routes(const routing::Route& route, bool enrolled, const ProviderKeys& provider_keys,
                          WatchSender<SharedServingRoutes>& routes);


// Whether the request body is an object whose "model" string is in the offered set.
bool is_model_offered(const json::Value& body, const std::set<std::string>& offered);

}  // namespace qelt_core::routing
