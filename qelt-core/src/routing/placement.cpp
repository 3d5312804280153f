#include "routing/placement.hpp"

#include "foundation/settings.hpp"
#include "json/writer.hpp"
#include "routing/status_report.hpp"

namespace qelt_core::routing {

namespace {

// A key taken from the environment counts only when it is set, valid text and not empty.
std::optional<std::string> env_key(std::string_view variable) {
    auto value = env_text(variable);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> fetched_key(const ProviderKeys& keys, const std::string& key_id) {
    const auto found = keys.find(key_id);
    if (found == keys.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

void append_destination_json(std::string& out, const Destination& destination) {
    if (const auto* key = std::get_if<KeyDestination>(&destination)) {
        out += R"({"key_id":)";
        json::append_escaped(out, key->key_id);
        out += R"(,"kind":"key","model":)";
        json::append_escaped(out, key->model);
        out += R"(,"provider":)";
        json::append_escaped(out, key->provider);
        out += '}';
    } else if (const auto* peer = std::get_if<PeerDestination>(&destination)) {
        out += R"({"device_id":)";
        json::append_escaped(out, peer->device_id);
        out += R"(,"kind":"peer","model":)";
        json::append_escaped(out, peer->model);
        out += '}';
    }
}

}  // namespace

const std::vector<CloudProvider>& cloud_providers() {
    static const std::vector<CloudProvider> table{
        {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai", "GEMINI_API_KEY", std::nullopt},
        {"anthropic", "https://api.anthropic.com/v1", "ANTHROPIC_API_KEY",
         std::pair<std::string_view, std::string_view>{"anthropic-version", "2023-06-01"}},
        {"openai", "https://api.openai.com/v1", "OPENAI_API_KEY", std::nullopt},
        {"kimi", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY", std::nullopt},
        {"qwen", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "DASHSCOPE_API_KEY", std::nullopt},
        {"deepseek", "https://api.deepseek.com", "DEEPSEEK_API_KEY", std::nullopt},
        {"mistral", "https://api.mistral.ai/v1", "MISTRAL_API_KEY", std::nullopt},
    };
    return table;
}

const CloudProvider* find_cloud_provider(std::string_view name) {
    for (const auto& provider : cloud_providers())
        if (provider.name == name) return &provider;
    return nullptr;
}

ServingRoutes initial_serving_routes(const routing::Route& route) {
    ServingRoutes routes;
    routes.route = route;
    routes.backend_port = llm_backend_port();
    return routes;
}

std::optional<Placement> resolve_placement(const Destination& destination, const ServingRoutes& routes,
                                           const std::optional<std::string>& rule_id) {
    if (std::holds_alternative<DeviceDestination>(destination))
        return Placement{destination, rule_id, LocalUpstream{routes.backend_port}};
    if (const auto* key = std::get_if<KeyDestination>(&destination)) {
        const CloudProvider* provider = find_cloud_provider(key->provider);
        if (!provider) return std::nullopt;
        auto api_key = fetched_key(routes.provider_keys, key->key_id);
        if (!api_key && routes.env_keys_allowed) api_key = env_key(provider->api_key_env);
        if (!api_key) return std::nullopt;
        return Placement{destination, rule_id, CloudUpstream{key->model, std::move(*api_key), provider}};
    }
    const auto& peer = std::get<PeerDestination>(destination);
    if (!peer.endpoint) return std::nullopt;
    return Placement{destination, rule_id, PeerUpstream{*peer.endpoint}};
}

std::vector<Placement> expand_destinations(const std::vector<Destination>& destinations, const ServingRoutes& routes,
                                           const std::optional<std::string>& rule_id) {
    std::vector<Placement> placements;
    placements.reserve(destinations.size());
    for (const auto& destination : destinations)
        if (auto placement = resolve_placement(destination, routes, rule_id)) placements.push_back(std::move(*placement));
    return placements;
}

Result<Upstream> check_cloud_route(const ServingRoutes& routes) {
    if (routes.peer_override) return PeerUpstream{*routes.peer_override};
    if (std::holds_alternative<routing::LocalRoute>(routes.route)) return LocalUpstream{routes.backend_port};
    if (const auto* peer = std::get_if<routing::PeerRoute>(&routes.route)) return PeerUpstream{peer->addr};
    const auto& cloud = std::get<routing::CloudRoute>(routes.route);
    const CloudProvider* provider = find_cloud_provider(cloud.provider);
    if (!provider) return fail(CoreError::message("unknown cloud provider"));
    if (!routes.cloud_api_key || routes.cloud_api_key->empty())
        return fail(CoreError::message("cloud route set but no API key is configured"));
    return CloudUpstream{cloud.model, *routes.cloud_api_key, provider};
}

std::string placement_key(const Placement& placement) {
    std::string key;
    if (placement.destination && !std::holds_alternative<DeviceDestination>(*placement.destination)) {
        key.reserve(128);
        key += R"({"dest":)";
        append_destination_json(key, *placement.destination);
        key += R"(,"rule":)";
        if (placement.rule_id) json::append_escaped(key, *placement.rule_id);
        else key += "null";
        key += '}';
        return key;
    }
    if (std::holds_alternative<LocalUpstream>(placement.upstream)) return "local";
    if (const auto* peer = std::get_if<PeerUpstream>(&placement.upstream)) return "peer:" + peer->endpoint;
    const auto& cloud = std::get<CloudUpstream>(placement.upstream);
    key += "cloud:";
    key += cloud.provider ? cloud.provider->name : std::string_view{};
    key += ':';
    key += cloud.model;
    return key;
}

std::optional<json::Value> destination_to_json(const Destination& destination) {
    return failing_destination_value(destination);
}

bool resolve_cloud_routes(const routing::Route& route, bool enrolled, const ProviderKeys& provider_keys,
                          WatchSender<SharedServingRoutes>& routes) {
    ServingRoutes next;
    if (auto forced = env_key(kPeerRouteEnv)) {
        next.peer_override = std::move(forced);
        next.route = routing::LocalRoute{};
    } else {
        next.route = route;
        // The legacy cloud route takes its key from the environment only on a device that is
        // not enrolled; an enrolled device uses the organisation's keys through a policy.
        if (const auto* cloud = std::get_if<routing::CloudRoute>(&route); cloud && !enrolled) {
            if (const CloudProvider* provider = find_cloud_provider(cloud->provider))
                next.cloud_api_key = env_key(provider->api_key_env);
        }
    }
    next.provider_keys = provider_keys;
    next.backend_port = llm_backend_port();
    next.env_keys_allowed = !enrolled;

    const SharedServingRoutes current = routes.borrow();
    if (current && *current == next) return false;
    routes.send(std::make_shared<const ServingRoutes>(std::move(next)));
    return true;
}

bool is_model_offered(const json::Value& body, const std::set<std::string>& offered) {
    if (offered.empty() || !body.is_object()) return false;
    const json::Value* model = body.as_object()->find("model");
    if (!model) return false;
    const json::String* name = model->as_string();
    return name && offered.contains(*name);
}

}  // namespace qelt_core::routing
