#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "credential/membership.hpp"
#include "foundation/clock.hpp"
#include "routing/breaker.hpp"
#include "routing/cors.hpp"
#include "routing/placement.hpp"
#include "routing/router.hpp"
#include "serve/api.hpp"
#include "serve/sample_outbox.hpp"
#include "serve/serve_sample.hpp"
#include "serve/upstream.hpp"
#include "serve/upstream_client.hpp"
#include "transport/http/client.hpp"

// Forwarding one admitted request: plan the placements, refuse what must be refused, then try
// the placements in order past open breakers until one answers.
namespace qelt_core::serve {

using SharedNames = std::shared_ptr<const std::set<std::string>>;
using SharedSignals = std::shared_ptr<const routing::SignalSnapshot>;

enum class RouteKind {
    Plain,       // GET /health, GET /v1/models: one pass, no accounting
    Completion,  // the completions: two passes, accounted, gated for peers
};

// The serving state as the handler saw it when the request came in.
struct ServeContext {
    // This device's own, sent to peers; the credential snapshot it is read from is held by the
    // caller while the request is forwarded.
    std::optional<std::string_view> device_credential;
    routing::SharedServingRoutes routes;
    routing::Router* router = nullptr;
    SharedSignals signals;
    SharedNames offered_models;
    bool remote = false;  // the client is another device
    // A local user other than the agent's own: only the local engine may serve it (403 when
    // the plan holds no local placement).
    bool local_engine_only = false;
    // What device_credential is read from, when the forwarding is to hold it.
    std::shared_ptr<const credential::CredentialState> credentials;
    // The cross-origin headers the reply gets, when the forwarding is to add them; so the
    // handler needs no frame of its own to add them after the wait.
    std::optional<routing::CorsContext> cors;
};

struct ForwardRoute {
    transport::http::Client http_client;
    routing::Breaker* breaker = nullptr;
    std::shared_ptr<ServeSampleChannel> usage_sender;  // completions only
    RouteKind kind = RouteKind::Plain;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<const ProviderBases> provider_bases;  // none: the built-in API bases
    std::shared_ptr<SampleOutbox> sample_outbox;          // none: samples go straight to usage_sender
    // Local engines and peers reached over plain HTTP; none: they go through http_client too.
    std::shared_ptr<UpstreamClient> upstream_client;
    // Chat requests have their tool output compacted before they are sent.
    bool compact_tool_output = false;
};

// The cross-origin headers of a reply of the local API, as routing::add_cors_headers sets
// them on a message.
void add_cross_origin_headers(const routing::CorsContext& cors, ApiReply& reply);

// Always one reply: 403 for a refused plan, 503 when a remote client has no local placement or
// asks for a model this device does not offer, 400 or 413 for a body that cannot be had, the
// first answering upstream's reply streamed, else the last failed upstream reply, else 502.
// A remote client's model list holds only the models offered to peers.
// The context and route are held by the forwarding itself, in the one frame it waits in.
// `route` is read, not copied: it must outlive the forwarding (the gateway keeps one per loop).
boost::asio::awaitable<ApiReply> forward_request(ApiRequest& request, ServeContext context, const ForwardRoute& route);

}  // namespace qelt_core::serve
