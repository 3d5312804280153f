/*
 * Checks three small pieces of daemon state: the installed routing policy, the tables of running
 * downloads, and the free disk gauge. The tests call the objects directly, with no daemon started.
 */
#include <gtest/gtest.h>

#include "daemon/handle.hpp"

namespace {

using namespace qelt_core;
namespace desired = qelt_core::desired;

// Copies the ids as given and checks nothing, so a duplicate such as {"b", "b"} reaches
// install_routing_policy, which has to refuse it.
routing::RoutingPolicyDocument policy_with_rules(std::vector<std::string> ids) {
    routing::RoutingPolicyDocument policy;
    policy.policy_id = "p";
    for (auto& id : ids) {
        routing::Rule rule;
        rule.id = id;
        rule.match.any.push_back(routing::Group{{routing::Condition{"cpu", routing::Op::Lt, routing::Scalar{80.0}}}});
        policy.rules.push_back(rule);
    }
    return policy;
}

TEST(PolicyRouter, RefusedPolicyKeepsTheLastGoodOne) {
    routing::Router router;
    ASSERT_TRUE(routing::install_routing_policy(router, policy_with_rules({"a"})));
    auto refused = routing::install_routing_policy(router, policy_with_rules({"b", "b"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "routing policy has duplicate rule id: b");
    // The refused install must leave the earlier policy whole, so rule "a" is still there and no
    // part of the second policy shows.
    ASSERT_TRUE(routing::installed_routing_policy(router));
    EXPECT_EQ(routing::installed_routing_policy(router)->rules.at(0).id, "a");
    routing::clear_routing_policy(router);
    EXPECT_FALSE(routing::installed_routing_policy(router));
}

TEST(DownloadTables, ClearingCancelsEveryRegisteredDownload) {
    daemon::DownloadTables tables;
    desired::DesiredState desired;
    // Only p1 is desired. The download "gone" has no pipeline here, yet it must be cancelled as
    // well.
    desired.pipelines.push_back({desired::LanguageModel{"p1", "a.gguf"}});
    auto first = tables.running.start("p1", "a.gguf", std::nullopt, nullptr);
    auto second = tables.running.start("gone", "b.gguf", std::nullopt, nullptr);
    tables.progress["gone"] = {};
    tables.cancel_all_and_clear(desired);
    EXPECT_TRUE(first.cancel.cancelled());
    EXPECT_TRUE(second.cancel.cancelled());
    EXPECT_EQ(tables.running.size(), 0u);
    EXPECT_TRUE(tables.progress.empty());
}

TEST(FreeDiskGauge, UnknownIsMinusOne) {
    qelt_core::FreeDiskGauge gauge;
    gauge.store(1234);
    EXPECT_EQ(gauge.bytes(), 1234);
    // An empty optional replaces the 1234 stored before with -1, so an old reading does not
    // linger.
    gauge.store(std::nullopt);
    EXPECT_EQ(gauge.bytes(), -1);
}

}  // namespace
