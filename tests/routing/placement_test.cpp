/*
 * Checks how a routing destination becomes an upstream that can be called. resolve_placement turns
 * one destination into a local, cloud or peer upstream using the keys and flags in ServingRoutes,
 * and expand_destinations does so for a list. placement_key then names the result for a circuit
 * breaker. resolve_cloud_routes builds the ServingRoutes value from the route, enrolment, fetched
 * keys and environment, and publishes it through a watch that readers borrow from. Several tests
 * depend on process environment variables, so they begin with a CleanEnv.
 */
#include <gtest/gtest.h>

#include "desired/store.hpp"
#include "json/json.hpp"
#include "routing/placement.hpp"
#include "support/env_guard.hpp"

namespace {

using namespace qelt_core;
using namespace qelt_core::routing;

// These are the variables named by the provider table tested below. A provider added there needs
// its variable here too, or a real key on the machine running the tests could change a result.
const char* const kProviderEnv[] = {"OPENAI_API_KEY",   "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "MISTRAL_API_KEY",
                                    "DEEPSEEK_API_KEY", "DASHSCOPE_API_KEY", "MOONSHOT_API_KEY"};

struct CleanEnv {
    qelt_test::EnvGuard env;
    CleanEnv() {
        for (const char* name : kProviderEnv) env.unset(name);
        // A forced peer route would override the routes under test, and a backend port from
        // outside would upset the tests that expect 8150.
        env.unset("QUORVANE_PEER_ROUTE").unset("QELT_LLM_BACKEND_PORT");
    }
};

TEST(CloudProviders, TableIsExactAndCaseSensitive) {
    struct Row {
        std::string_view name, env, path_end;
        bool extra;
    };
    const std::vector<Row> rows{{"gemini", "GEMINI_API_KEY", "/v1beta/openai", false},
                                {"anthropic", "ANTHROPIC_API_KEY", "/v1", true},
                                {"openai", "OPENAI_API_KEY", "/v1", false},
                                {"kimi", "MOONSHOT_API_KEY", "/v1", false},
                                {"qwen", "DASHSCOPE_API_KEY", "/compatible-mode/v1", false},
                                {"deepseek", "DEEPSEEK_API_KEY", "", false},
                                {"mistral", "MISTRAL_API_KEY", "/v1", false}};
    // The equal sizes, together with a successful lookup of each row, mean that a provider added
    // to the table without a row here fails the test.
    ASSERT_EQ(cloud_providers().size(), rows.size());
    for (const auto& row : rows) {
        const CloudProvider* provider = find_cloud_provider(row.name);
        ASSERT_NE(provider, nullptr) << row.name;
        EXPECT_EQ(provider->api_key_env, row.env);
        EXPECT_TRUE(provider->api_base.starts_with("https://")) << row.name;
        EXPECT_FALSE(provider->api_base.ends_with('/')) << row.name;
        if (!row.path_end.empty()) EXPECT_TRUE(provider->api_base.ends_with(row.path_end)) << row.name;
        else EXPECT_EQ(provider->api_base.find('/', 8), std::string_view::npos) << row.name;
        EXPECT_EQ(provider->extra_header.has_value(), row.extra) << row.name;
    }
    EXPECT_EQ(find_cloud_provider("anthropic")->extra_header->first, "anthropic-version");
    EXPECT_EQ(find_cloud_provider("anthropic")->extra_header->second, "2023-06-01");
    // Lookup neither folds case nor trims: a capital letter or a trailing space gives a null
    // pointer.
    EXPECT_EQ(find_cloud_provider("OpenAI"), nullptr);
    EXPECT_EQ(find_cloud_provider("openai "), nullptr);
}

TEST(ResolvePlacement, KeySourcesAndUnresolvableDestinations) {
    CleanEnv clean;
    const CloudProvider* openai = find_cloud_provider("openai");
    struct Case {
        const char* name;
        Destination destination;
        ProviderKeys keys;
        bool env_keys_allowed;
        std::optional<std::string> env_value;
        std::optional<Upstream> upstream;  // none: unresolved
    };
    const KeyDestination key{"k1", "openai", "gpt-4o"};
    // A key destination first looks up its key_id among the fetched keys. If that is missing or
    // empty, the provider's environment variable is used, but only when env_keys_allowed is true
    // and the value is not empty. So k1 with "" and sk-env in the environment resolves to sk-env,
    // while the same variable with the flag false resolves to nothing. An unknown provider name
    // stays unresolved even with a fetched key.
    const std::vector<Case> cases{
        {"device", DeviceDestination{}, {}, false, std::nullopt, LocalUpstream{8150}},
        {"fetched key", key, {{"k1", "sk-org"}}, true, "sk-env", CloudUpstream{"gpt-4o", "sk-org", openai}},
        {"env key while not enrolled", key, {}, true, "sk-env", CloudUpstream{"gpt-4o", "sk-env", openai}},
        {"empty fetched key counts as missing", key, {{"k1", ""}}, true, "sk-env",
         CloudUpstream{"gpt-4o", "sk-env", openai}},
        {"env key refused when enrolled", key, {}, false, "sk-env", std::nullopt},
        {"empty env key", key, {}, true, "", std::nullopt},
        {"capitalised provider", KeyDestination{"k1", "OpenAI", "gpt-4o"}, {{"k1", "sk-org"}}, true, "sk", std::nullopt},
        {"unknown provider with a key", KeyDestination{"k1", "acme", "m"}, {{"k1", "sk-org"}}, true, "sk", std::nullopt},
        {"peer without endpoint", PeerDestination{"dev-2", "llama", std::nullopt}, {}, false, std::nullopt, std::nullopt},
        {"peer", PeerDestination{"dev-2", "llama", "http://10.0.0.2:8100"}, {}, false, std::nullopt,
         PeerUpstream{"http://10.0.0.2:8100"}},
    };
    for (const auto& c : cases) {
        qelt_test::EnvGuard env;
        // The value goes into the environment and not into routes, because resolve_placement reads
        // the variable itself; routes carries only the permission to do so.
        env.put("OPENAI_API_KEY", c.env_value);
        ServingRoutes routes;
        routes.provider_keys = c.keys;
        routes.env_keys_allowed = c.env_keys_allowed;
        auto placement = resolve_placement(c.destination, routes, "rule-1");
        ASSERT_EQ(placement.has_value(), c.upstream.has_value()) << c.name;
        // An unresolved case has no upstream, destination or rule to compare.
        if (!placement) continue;
        EXPECT_EQ(placement->upstream, *c.upstream) << c.name;
        EXPECT_EQ(placement->destination, c.destination) << c.name;
        EXPECT_EQ(placement->rule_id, "rule-1") << c.name;
    }
}

TEST(ExpandDestinations, KeepsOrderAndLeavesOutUnresolved) {
    CleanEnv clean;
    ServingRoutes routes;
    routes.provider_keys = {{"k1", "sk"}};
    // The first entry has no endpoint and the third has no key, since k2 was not fetched and
    // CleanEnv removed OPENAI_API_KEY. That leaves list[1] and list[3], in their original order.
    // The key k1 serves mistral here because keys are found by id, not by provider.
    const std::vector<Destination> list{PeerDestination{"a", "m", std::nullopt}, KeyDestination{"k1", "mistral", "x"},
                                        KeyDestination{"k2", "openai", "y"}, DeviceDestination{}};
    auto placements = expand_destinations(list, routes, std::nullopt);
    ASSERT_EQ(placements.size(), 2u);
    EXPECT_EQ(placements[0].destination, list[1]);
    EXPECT_EQ(placements[1].destination, list[3]);
    // When nothing resolves, the result is an empty list and not an error, so callers have to
    // handle having no placement.
    EXPECT_TRUE(expand_destinations({list[0], list[2]}, routes, std::nullopt).empty());
}

TEST(PlacementKey, ExactTextByDestinationThenUpstream) {
    const CloudProvider* qwen = find_cloud_provider("qwen");
    struct Case {
        Placement placement;
        std::string key;
    };
    // With a key or peer destination, the text is compact JSON of the destination and rule, with
    // names in alphabetical order and a missing rule written as null. A device destination gives
    // "local". Without a destination the upstream decides: "local", "peer:" plus the address, or
    // "cloud:" plus provider and model. A peer's endpoint is left out of the JSON form, so a peer
    // that moves to a new address keeps its key.
    const std::vector<Case> cases{
        {{KeyDestination{"k1", "openai", "gpt-4o"}, "r1", CloudUpstream{"gpt-4o", "sk-secret", find_cloud_provider("openai")}},
         R"({"dest":{"key_id":"k1","kind":"key","model":"gpt-4o","provider":"openai"},"rule":"r1"})"},
        {{KeyDestination{"k1", "openai", "gpt-4o"}, std::nullopt, CloudUpstream{"gpt-4o", "sk", find_cloud_provider("openai")}},
         R"({"dest":{"key_id":"k1","kind":"key","model":"gpt-4o","provider":"openai"},"rule":null})"},
        {{PeerDestination{"dev-2", "llama", "http://10.0.0.2:8100"}, "r\"2", PeerUpstream{"http://10.0.0.2:8100"}},
         R"({"dest":{"device_id":"dev-2","kind":"peer","model":"llama"},"rule":"r\"2"})"},
        {{DeviceDestination{}, "r1", LocalUpstream{8150}}, "local"},
        {{std::nullopt, std::nullopt, LocalUpstream{8150}}, "local"},
        {{std::nullopt, std::nullopt, PeerUpstream{"http://10.1.1.1:8100"}}, "peer:http://10.1.1.1:8100"},
        {{std::nullopt, std::nullopt, CloudUpstream{"qwen-max", "sk", qwen}}, "cloud:qwen:qwen-max"},
    };
    for (const auto& c : cases) {
        const std::string key = placement_key(c.placement);
        EXPECT_EQ(key, c.key);
        // This searches for the two letters "sk", with which the sample API keys begin. Ids,
        // models and addresses in the table must not contain them, or the check fails for no real
        // leak.
        EXPECT_EQ(key.find("sk"), std::string::npos) << "an API key leaked into a breaker key: " << key;
        // The JSON keys are the ones the JSON engine writes for the same object.
        if (c.placement.destination && key.starts_with('{')) {
            // destination_to_json returns nothing for a device. Its placement key is "local", so
            // the test for a leading brace above keeps this dereference from reaching an empty
            // optional.
            json::Object object{{"dest", *destination_to_json(*c.placement.destination)},
                                {"rule", c.placement.rule_id ? json::Value(*c.placement.rule_id) : json::Value(nullptr)}};
            EXPECT_EQ(key, json::to_compact_json(json::Value(object)));
        }
    }
}

TEST(DestinationJson, DeviceHasNoneAndPeerLosesItsEndpoint) {
    EXPECT_FALSE(destination_to_json(DeviceDestination{}));
    EXPECT_EQ(json::to_compact_json(*destination_to_json(PeerDestination{"d", "m", "http://x"})),
              R"({"device_id":"d","kind":"peer","model":"m"})");
}

TEST(ResolveCloudRoutes, BuildsFromEnrolmentAndPublishesOnlyChanges) {
    CleanEnv clean;
    clean.env.set("OPENAI_API_KEY", "sk-env").set("QELT_LLM_BACKEND_PORT", "9100");
    WatchSender<SharedServingRoutes> watch{std::make_shared<const ServingRoutes>(initial_serving_routes(routing::LocalRoute{}))};
    const routing::Route cloud = routing::CloudRoute{"openai", "gpt-4o"};

    // The second argument says whether the device is enrolled, and the result says whether a new
    // value was published. It is true here because the watch began with a local route and no keys.
    EXPECT_TRUE(resolve_cloud_routes(cloud, false, {{"k1", "sk-org"}}, watch));
    auto routes = watch.borrow();
    EXPECT_EQ(routes->route, cloud);
    EXPECT_EQ(routes->cloud_api_key, "sk-env");
    EXPECT_EQ(routes->backend_port, 9100);
    EXPECT_TRUE(routes->env_keys_allowed);
    EXPECT_EQ(routes->provider_keys, (ProviderKeys{{"k1", "sk-org"}}));
    EXPECT_FALSE(routes->peer_override);

    EXPECT_FALSE(resolve_cloud_routes(cloud, false, {{"k1", "sk-org"}}, watch));
    // Comparing shared pointers compares addresses, so this would fail if an equal but newly built
    // value had been published.
    EXPECT_EQ(watch.borrow(), routes);  // the same published value, untouched

    // Enrolled: the legacy cloud route gets no key from the environment, so it is refused.
    EXPECT_TRUE(resolve_cloud_routes(cloud, true, {{"k1", "sk-org"}}, watch));
    EXPECT_FALSE(watch.borrow()->cloud_api_key);
    EXPECT_FALSE(watch.borrow()->env_keys_allowed);
    EXPECT_EQ(check_cloud_route(*watch.borrow()).error().text(), "cloud route set but no API key is configured");

    // The forced peer route wins over a cloud route and clears its key.
    clean.env.set("QUORVANE_PEER_ROUTE", "http://10.5.5.5:8100");
    EXPECT_TRUE(resolve_cloud_routes(cloud, false, {}, watch));
    EXPECT_EQ(watch.borrow()->peer_override, "http://10.5.5.5:8100");
    // The requested cloud route is not kept behind the override; the published route becomes local
    // and check_cloud_route answers with the peer.
    EXPECT_EQ(watch.borrow()->route, routing::Route(routing::LocalRoute{}));
    EXPECT_FALSE(watch.borrow()->cloud_api_key);
    EXPECT_EQ(check_cloud_route(*watch.borrow()).value(), Upstream(PeerUpstream{"http://10.5.5.5:8100"}));

    clean.env.set("QUORVANE_PEER_ROUTE", "");
    // An empty variable counts as unset. The route was already local and the keys were already
    // empty, so the cleared override is the one difference that makes this call publish.
    EXPECT_TRUE(resolve_cloud_routes(routing::LocalRoute{}, false, {}, watch));
    EXPECT_FALSE(watch.borrow()->peer_override);
}

TEST(InitialServingRoutes, NoKeysNoForcedPeer) {
    CleanEnv clean;
    // The variable is set on purpose: the initial value must ignore it. A forced peer takes effect
    // only once resolve_cloud_routes has run, and environment keys stay disallowed until then as
    // well.
    clean.env.set("QUORVANE_PEER_ROUTE", "http://10.5.5.5:8100");
    const auto routes = initial_serving_routes(routing::PeerRoute{"http://p"});
    EXPECT_EQ(routes.route, routing::Route(routing::PeerRoute{"http://p"}));
    EXPECT_FALSE(routes.peer_override);
    EXPECT_FALSE(routes.env_keys_allowed);
    EXPECT_EQ(routes.backend_port, 8150);
}

desired::PipelineEntry served_model(std::string id, std::string alias, bool installed = true) {
    desired::LanguageModel model;
    model.pipeline_id = id;
    model.model_name = id + ".gguf";
    // serving is optional and has to be filled before its alias can be set. Leaving it empty is
    // what makes p4 in the next test an unserved model.
    model.serving = desired::Serving{};
    model.serving->alias = alias;
    return desired::PipelineEntry{model, installed, true};
}

TEST(PeerOffers, InstalledServedLanguageModelsWithinTheLimit) {
    desired::DesiredState desired;
    desired.pipelines.push_back(served_model("p1", "llama"));
    desired.pipelines.push_back(served_model("p2", "qwen"));
    desired.pipelines.push_back(served_model("p3", "pending", false));
    desired::LanguageModel unserved;
    unserved.pipeline_id = "p4";
    unserved.model_name = "plain.gguf";
    desired.pipelines.push_back(desired::PipelineEntry{unserved, true, true});

    // Only p1 and p2 count towards the limit; p3 is not installed and p4 is not served. Two offers
    // fit a limit of 2. With a limit of 1 the result is empty and not cut down to one name, so
    // going over the limit withdraws the whole offer.
    EXPECT_EQ(qelt_core::desired::collect_peer_offers(desired, 2), (std::set<std::string>{"llama", "qwen"}));
    EXPECT_TRUE(qelt_core::desired::collect_peer_offers(desired, 1).empty());
}

TEST(PeerOffers, OfferCheckNeedsAStringModelInTheSet) {
    const std::set<std::string> offered{"llama"};
    struct Case {
        const char* body;
        bool offered;
    };
    // The body must be a JSON object whose model is a string equal to an offered name, case
    // included. Other shapes, such as a number, a missing model, an array or a bare string, give
    // false and not an error.
    const std::vector<Case> cases{{R"({"model":"llama"})", true}, {R"({"model":"Llama"})", false},
                                  {R"({"model":7})", false},      {R"({"messages":[]})", false},
                                  {R"(["llama"])", false},        {R"("llama")", false}};
    for (const auto& c : cases) EXPECT_EQ(is_model_offered(*json::parse_json(c.body), offered), c.offered) << c.body;
    EXPECT_FALSE(is_model_offered(*json::parse_json(R"({"model":"llama"})"), {}));
}

}  // namespace
