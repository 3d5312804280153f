#include "serve/handler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "json/json.hpp"
#include "routing/cors.hpp"
#include "serve/header_lookup.hpp"
#include "serve/host_check.hpp"
#include "serve/local_user.hpp"
#include "transport/http/headers.hpp"

namespace qelt_core::serve {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr std::string_view kHealthzBody = R"({"status":"ok"})";

bool peer_credential_valid(const ApiRequest& request, const credential::CredentialState& credentials) {
    const auto token = first_field(request.headers, "x-ulmex-device-credential");
    if (!token || !routing::is_header_text(*token)) return false;
    // The full check: signature, token type, issuer, audience, organisation and expiry.
    return credential::verify_membership_credential(credentials, *token);
}

// "application/json", with parameters or not, in any letter case.
bool is_json_body(const ApiRequest& request) {
    const auto type = first_field(request.headers, bhttp::field::content_type);
    if (!type) return false;
    std::string_view media = type->substr(0, type->find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    return transport::http::iequals(media, "application/json");
}

ApiReply preflight_reply(const ApiRequest& request, const routing::CorsContext& cors) {
    auto preflight = routing::answer_cors_preflight(request.headers, cors);
    ApiReply reply;
    reply.status = preflight.result_int();
    for (const auto& field : preflight.base()) reply.headers.insert(field.name_string(), field.value());
    reply.body = std::move(preflight.body());
    return reply;
}

asio::awaitable<ApiReply> run_agent(ApiRequest& request, bool remote, const GatewayState& state) {
    if (remote) co_return error_reply(403, "the agent runs for clients on this machine only", "permission_error");
    BodyRead read = co_await request.read_body();
    if (!read.body) co_return body_failure_reply(read.failure);
    auto parsed = json::parse_json(*read.body);
    if (!parsed) co_return error_reply(400, "the request body is not valid JSON", "invalid_request_error");
    auto outcome = co_await state.agent->run(std::move(*parsed));
    if (const auto* refusal = std::get_if<AgentRefusal>(&outcome)) {
        if (*refusal == AgentRefusal::Busy) co_return error_reply(503, "the agent is busy", "server_error", "agent_busy");
        co_return error_reply(504, "the agent did not answer in time", "server_error", "agent_timeout");
    }
    auto& result = std::get<0>(outcome);
    if (!result) {
        log::debug(kServeTarget, "agent invoke failed", {log::field("error", result.error().text())});
        co_return error_reply(502, "the agent run failed", "server_error", "agent_failed");
    }
    ApiReply reply;
    reply.headers.set(bhttp::field::content_type, "text/event-stream");
    reply.body = agent_event_stream(*result);
    co_return reply;
}

const ForwardRoute& route_of(RouteKind kind, const GatewayState& state) {
    auto& made = state.routes[kind == RouteKind::Completion ? 1 : 0];
    if (made) return *made;
    const bool completion = kind == RouteKind::Completion;
    return made.emplace(ForwardRoute{state.http_client, state.breaker.get(), completion ? state.usage_sender : nullptr, kind,
                                     state.clock, state.provider_bases, completion ? state.sample_outbox : nullptr,
                                     state.upstream_client, state.compact_tool_output});
}

struct Admission {
    bool loopback = false;
    bool admitted = false;
    std::optional<unsigned> refusal;
};

Admission admit(const ApiRequest& request, const ClientPeer& peer, std::string_view path, bool credential_valid,
                const GatewayState& state) {
    Admission admission;
    admission.loopback = peer.loopback;
    const bool peer_serving = latest_seen(state.lan_switch, state.watches_seen.lan_switch);
    if (admission.loopback) {
        const auto host = first_field(request.headers, bhttp::field::host);
        if (!host || !host_names_this_machine(*host)) {
            admission.refusal = 403;
            return admission;
        }
    }
    admission.admitted = admission.loopback || request.method == "OPTIONS" ||
                         (request.method == "GET" && path == "/healthz") || (credential_valid && peer_serving);
    if (!admission.admitted) admission.refusal = 401;
    return admission;
}

// Where an admitted request goes once the immediate answers are out of the way.
enum class Destination { Answered, Agent, Forward };

struct Dispatch {
    Destination destination = Destination::Answered;
    bool loopback = false;
    bool agent_user = false;
    RouteKind kind = RouteKind::Plain;
};

// Answers into `reply` what is answered without waiting (refusals, preflights, the health
// check); else says where the request goes. Not a coroutine: the request then waits in one
// frame, the handler's, rather than in one more for this.
Dispatch dispatch(ApiRequest& request, const ClientPeer& peer, const GatewayState& state,
                  const routing::CorsContext& cors, const credential::CredentialState& credentials, ApiReply& reply) {
    Dispatch dispatch;
    const std::string_view path = request.path();
    const bool credential_valid = peer_credential_valid(request, credentials);
    const Admission admission = admit(request, peer, path, credential_valid, state);
    if (admission.refusal) {
        if (*admission.refusal == 403) {
            reply = error_reply(403, "the Host header does not name this machine", "permission_error");
            return dispatch;
        }
        reply = error_reply(401, "a valid device credential is required", "authentication_error", "invalid_credential");
        return dispatch;
    }

    const std::string_view method = request.method;
    if (method == "OPTIONS") {
        reply = preflight_reply(request, cors);
        return dispatch;
    }
    // A page of a foreign site must not make this API spend provider keys or run the agent,
    // even where the browser would not let it read the answer.
    if (cors.origin && !routing::is_allowed_origin(cors, *cors.origin)) {
        reply = error_reply(403, "this origin may not use the API", "permission_error");
        return dispatch;
    }
    if (method == "GET" && path == "/healthz") {
        reply = json_reply(200, std::string(kHealthzBody));
        return dispatch;
    }

    const bool completion = method == "POST" && (path == "/v1/completions" || path == "/v1/chat/completions");
    const bool plain = method == "GET" && (path == "/health" || path == "/v1/models");
    const bool agent = method == "POST" && path == "/v1/agent/run";
    if (!completion && !plain && !agent) {
        reply = error_reply(404, fmt::format("no route for {} {}", method, path), "invalid_request_error", "not_found");
        return dispatch;
    }
    if (method == "POST" && !is_json_body(request)) {
        reply = error_reply(415, "the request body must be application/json", "invalid_request_error");
        return dispatch;
    }
    // Another local user reaches the local engine, never what spends this device's
    // credentials or runs code.
    const bool agent_user = !admission.loopback || is_agent_user_client(request);
    if (agent && !agent_user) {
        reply = foreign_user_reply();
        return dispatch;
    }
    dispatch.destination = agent ? Destination::Agent : Destination::Forward;
    dispatch.loopback = admission.loopback;
    dispatch.agent_user = agent_user;
    dispatch.kind = completion ? RouteKind::Completion : RouteKind::Plain;
    return dispatch;
}

// The forwarding of an admitted request; what it reads of the serving state, the credentials
// and the cross-origin context go with it.
asio::awaitable<ApiReply> forward_admitted(ApiRequest& request, const GatewayState& state,
                                           std::shared_ptr<const credential::CredentialState> credentials,
                                           const Dispatch& dispatch, routing::CorsContext cors) {
    auto& seen = state.watches_seen;
    ServeContext context{credentials->own_token, latest_seen(state.serving_routes, seen.serving_routes),
                         state.router.get(), latest_seen(state.signals, seen.signals),
                         latest_seen(state.offered_models, seen.offered_models), !dispatch.loopback};
    context.local_engine_only = !dispatch.agent_user;
    context.credentials = std::move(credentials);
    context.cors = std::move(cors);
    return forward_request(request, std::move(context), route_of(dispatch.kind, state));
}

asio::awaitable<ApiReply> answered(ApiReply reply) { co_return reply; }

asio::awaitable<ApiReply> agent_reply(ApiRequest& request, bool remote, const GatewayState& state,
                                      routing::CorsContext cors) {
    ApiReply reply = co_await run_agent(request, remote, state);
    add_cross_origin_headers(cors, reply);
    co_return reply;
}

// The latest credential state, as a request holds it while it is forwarded.
std::shared_ptr<const credential::CredentialState> current_credentials(const GatewayState& state) {
    CredentialsSeen& seen = state.credentials_seen;
    if (!seen.state || seen.version != state.credentials.version()) {
        auto [value, version] = state.credentials.borrow_with_version();
        seen.state = std::make_shared<const credential::CredentialState>(std::move(value));
        seen.version = version;
    }
    return seen.state;
}

}  // namespace

std::string agent_event_stream(const json::Value& reply) {
    return fmt::format("data: {}\n\ndata: [DONE]\n\n", json::to_compact_json(reply));
}

// Not a coroutine: a forwarded request waits in the forwarding's frame alone, which adds the
// cross-origin headers itself.
asio::awaitable<ApiReply> handle_api_request(ApiRequest& request, const ClientPeer& peer, const GatewayState& state) {
    routing::CorsContext cors =
        routing::cors_context(request.headers, latest_seen(state.allowed_origins, state.watches_seen.allowed_origins));
    // Held while the request is forwarded: the device credential sent to peers is read from it.
    auto held_credentials = current_credentials(state);
    ApiReply reply;
    const Dispatch where = dispatch(request, peer, state, cors, *held_credentials, reply);
    if (where.destination == Destination::Forward) {
        return forward_admitted(request, state, std::move(held_credentials), where, std::move(cors));
    }
    if (where.destination == Destination::Agent) return agent_reply(request, !where.loopback, state, std::move(cors));
    add_cross_origin_headers(cors, reply);
    return answered(std::move(reply));
}

// Nothing of the peer is held past the call: the address is told here.
asio::awaitable<ApiReply> handle_api_request(ApiRequest& request, const std::string& peer, const GatewayState& state) {
    return handle_api_request(request, ClientPeer(peer), state);
}

}  // namespace qelt_core::serve
