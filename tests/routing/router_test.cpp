/*
 * Exercises rule-based routing end to end: installing policies, evaluating rules against signal
 * snapshots, choosing destinations, planning placements and reporting status. The helpers build
 * rules and policies, a test installs them in a Router and then passes in a snapshot with an
 * explicit instant, so hold times are checked without sleeping. An evaluation has to come before
 * activity, choice or status is asked for, because those answer from the rule states it leaves in
 * the Router; planning runs that evaluation itself. The last test plans from several threads while
 * policies are swapped and cleared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <limits>
#include <thread>

#include "routing/router.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace qelt_core;
using namespace qelt_core::routing;
using namespace std::chrono_literals;

// Lies 1000 hours past the clock's epoch, so a test can also ask about an earlier instant such as
// t0 - 1h without going below the epoch.
const Clock::Instant t0 = Clock::Instant{} + 1000h;

Condition when(std::string signal, Op op, Scalar value) { return Condition{std::move(signal), op, std::move(value)}; }

// Puts all conditions into a single group, so they must hold together; alternatives are added by
// pushing further groups onto match.any. An empty list still adds one group, an empty one, which
// install refuses. A rule without any group needs match.any cleared afterwards.
Rule rule(std::string id, std::vector<Condition> all, std::uint32_t hold_minutes = 0, Exit exit = Exit::Leaves,
          Destination to = DeviceDestination{}) {
    Rule r;
    r.id = id;
    r.name = "rule " + id;
    r.match.any.push_back(Group{std::move(all)});
    r.hold_minutes = hold_minutes;
    r.exit = exit;
    r.to = std::move(to);
    return r;
}

// Leaves override_destination unset, so the rules and then the fallback decide unless a test sets
// the override itself.
RoutingPolicyDocument policy(std::vector<Rule> rules, Destination fallback = DeviceDestination{}) {
    RoutingPolicyDocument doc;
    doc.policy_id = "pol-1";
    doc.revision = "r3";
    doc.rules = std::move(rules);
    doc.default_destination = std::move(fallback);
    return doc;
}

const KeyDestination openai_key{"k-openai", "openai", "gpt-4o"};
const KeyDestination mistral_key{"k-mistral", "mistral", "mistral-large"};
// Planning hands the URL on unchanged as the PeerUpstream, so the plan tests compare against this
// same text.
const PeerDestination office_peer{"dev-2", "llama", std::string("http://10.0.0.2:8100")};

// The keys are looked up by key id, the first field of a KeyDestination. The port is the one the
// plan tests expect back in LocalUpstream{8150}.
ServingRoutes routes_with_keys(ProviderKeys keys) {
    ServingRoutes routes;
    routes.provider_keys = std::move(keys);
    routes.backend_port = 8150;
    return routes;
}

// Matches both conditions used most below, CPU above 90 and power on battery; the snapshot after
// it matches neither. Switching between the two starts and ends a rule's match.
SignalSnapshot hot{{"device.cpu_pct", Scalar(95.0)}, {"device.power", Scalar(std::string("battery"))}};
SignalSnapshot cool{{"device.cpu_pct", Scalar(10.0)}, {"device.power", Scalar(std::string("ac"))}};

// Validation goes rule by rule and stops at the first fault. In the second case the rule with no
// groups is reported although a duplicate "a" follows it. In the duplicate case the second "a"
// also lacks groups, yet the id is what gets reported, so within one rule the id is checked before
// the groups.
TEST(RoutingPolicyValidation, FirstFaultInRuleOrderIsReported) {
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        std::string error;  // empty: accepted
    };
    Rule no_groups = rule("empty", {});
    // Removes the group the helper added, leaving none at all. The message is the same as for a
    // group without conditions.
    no_groups.match.any.clear();
    // The first group is valid and the second is empty, which shows that one good group does not
    // excuse a later empty one.
    Rule empty_second_group = rule("g", {when("device.cpu_pct", Op::Gt, 1.0)});
    empty_second_group.match.any.push_back(Group{});
    const std::vector<Case> cases{
        {"fine", {rule("a", {when("x", Op::Lt, 1.0)}), rule("b", {when("x", Op::Lt, 1.0)})}, ""},
        {"an earlier rule's fault comes first", {rule("a", {when("x", Op::Lt, 1.0)}), no_groups, rule("a", {})},
         "routing policy rule empty has an empty condition group"},
        {"duplicate id", {rule("a", {when("x", Op::Lt, 1.0)}), [] { auto r = rule("a", {}); r.match.any.clear(); return r; }()},
         "routing policy has duplicate rule id: a"},
        {"no groups", {no_groups}, "routing policy rule empty has an empty condition group"},
        {"empty group", {empty_second_group}, "routing policy rule g has an empty condition group"},
    };
    for (const auto& c : cases) {
        // A new Router for each case, so finding no installed policy after a refusal shows that
        // nothing of the refused document was stored.
        Router router;
        auto installed = install_routing_policy(router, policy(c.rules));
        if (c.error.empty()) {
            EXPECT_TRUE(installed) << c.name;
        } else {
            // Stops the test here if the install was accepted, since the error is read on the next
            // step.
            ASSERT_FALSE(installed) << c.name;
            EXPECT_EQ(installed.error().text(), c.error) << c.name;
            EXPECT_FALSE(installed_routing_policy(router)) << c.name;
        }
    }
}

// The second document is refused, and the check must finish before the Router is touched: rule "a"
// has a one minute hold running since t0, and replacing it first would lose both the policy and
// that start time.
TEST(RoutingPolicyValidation, RefusedPolicyLeavesTheInstalledOneAndItsStates) {
    Router router;
    ASSERT_TRUE(install_routing_policy(router, policy({rule("a", {when("device.cpu_pct", Op::Gt, 90.0)}, 1)})));
    evaluate_routing_rules(router, t0, hot);
    ASSERT_FALSE(install_routing_policy(router, policy({rule("b", {}), rule("b", {})})));
    EXPECT_EQ(installed_routing_policy(router)->rules.at(0).id, "a");
    EXPECT_EQ(rule_state(router, "a")->first_matched_at, t0);
}

TEST(RoutingConditions, OperatorsAcrossKinds) {
    // One signal of each kind plus NaN. The name "missing" used in the table is deliberately not
    // among them.
    const SignalSnapshot signals{{"n", Scalar(5.0)},
                                 {"t", Scalar(std::string("battery"))},
                                 {"b", Scalar(true)},
                                 {"nan", Scalar(std::numeric_limits<double>::quiet_NaN())}};
    struct Case {
        Condition condition;
        bool holds;
    };
    // NaN follows the usual floating-point rules: Lt, Ge and Eq are false and Ne is true, even for
    // NaN against NaN. Text equality is case-sensitive, and ordering never holds for text, so
    // "battery" > "a" is false.
    const std::vector<Case> cases{
        {when("n", Op::Lt, 6.0), true},   {when("n", Op::Lt, 5.0), false},  {when("n", Op::Le, 5.0), true},
        {when("n", Op::Gt, 4.0), true},   {when("n", Op::Ge, 5.0), true},   {when("n", Op::Ge, 5.5), false},
        {when("n", Op::Eq, 5.0), true},   {when("n", Op::Ne, 5.0), false},
        {when("n", Op::Ne, std::string("5")), true},  // different kinds are unequal
        {when("n", Op::Eq, std::string("5")), false},
        {when("b", Op::Lt, 1.0), false},  // ordering needs two numbers
        {when("b", Op::Eq, true), true},  {when("b", Op::Ne, false), true},
        {when("t", Op::Eq, std::string("battery")), true},
        {when("t", Op::Eq, std::string("Battery")), false},
        {when("t", Op::Gt, std::string("a")), false},
        {when("missing", Op::Ne, 1.0), false},  // an absent signal never holds, "!=" included
        {when("missing", Op::Eq, 1.0), false},
        {when("nan", Op::Lt, 1.0), false},  {when("nan", Op::Ge, 1.0), false},
        {when("nan", Op::Eq, std::numeric_limits<double>::quiet_NaN()), false},
        {when("nan", Op::Ne, std::numeric_limits<double>::quiet_NaN()), true},
        {when("n", Op::Ne, std::numeric_limits<double>::quiet_NaN()), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(condition_holds(c.condition, signals), c.holds)
            << c.condition.signal << " op " << static_cast<int>(c.condition.op);
    }
    // With an empty snapshot every signal is absent, so the condition that held for n = 5 in the
    // table's first case now fails.
    EXPECT_FALSE(condition_holds(when("n", Op::Lt, 6.0), {}));
}

// The rule reads (CPU above 90 and power is ac) or (power is battery). 95 with ac holds through
// the first group; 50 with ac fails both; battery alone holds through the second, even though the
// absent CPU signal fails the first. The hold is zero, so each result shows at t0 itself.
TEST(RoutingRules, GroupsAreAlternativesOfConjunctions) {
    Rule r = rule("r", {when("device.cpu_pct", Op::Gt, 90.0), when("device.power", Op::Eq, std::string("ac"))});
    r.match.any.push_back(Group{{when("device.power", Op::Eq, std::string("battery"))}});
    Router router;
    ASSERT_TRUE(install_routing_policy(router, policy({r})));
    evaluate_routing_rules(router, t0, {{"device.cpu_pct", Scalar(95.0)}, {"device.power", Scalar(std::string("ac"))}});
    EXPECT_TRUE(is_rule_active(router, "r", t0));
    evaluate_routing_rules(router, t0, {{"device.cpu_pct", Scalar(50.0)}, {"device.power", Scalar(std::string("ac"))}});
    EXPECT_FALSE(is_rule_active(router, "r", t0));
    evaluate_routing_rules(router, t0, {{"device.power", Scalar(std::string("battery"))}});
    EXPECT_TRUE(is_rule_active(router, "r", t0));
}

TEST(RoutingRules, LeavesRuleHoldTimingAtTheBoundary) {
    // Evaluations (offset, matching?) and the activity asked right after each.
    struct Step {
        // Offset from t0, used both for the evaluation and for the question that follows it.
        Clock::Duration at;
        // Selects the hot or the cool snapshot for this evaluation.
        bool matching;
        bool active_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The hold is one minute and the boundary is inclusive: 59.9 s is too short, 60 s is enough.
    // In the second case the miss at 30 s clears the start, so the hold counts from 60 s: at 119 s
    // only 59 s have passed, at 120 s the full 60.
    const std::vector<Case> cases{
        {"active once the minute is whole", {{0s, true, false}, {59900ms, true, false}, {60s, true, true}}},
        {"one miss restarts the hold", {{0s, true, false}, {30s, false, false}, {60s, true, false}, {119s, true, false},
                                        {120s, true, true}}},
        {"leaves as soon as the match stops", {{0s, true, false}, {60s, true, true}, {61s, false, false}}},
    };
    for (const auto& c : cases) {
        // Each case starts again at t0, so a Router shared between cases would carry a match over
        // from the one before.
        Router router;
        ASSERT_TRUE(install_routing_policy(router, policy({rule("r", {when("device.cpu_pct", Op::Gt, 90.0)}, 1)})));
        for (const auto& step : c.steps) {
            evaluate_routing_rules(router, t0 + step.at, step.matching ? hot : cool);
            EXPECT_EQ(is_rule_active(router, "r", t0 + step.at), step.active_after)
                << c.name << " at " << std::chrono::duration<double>(step.at).count() << " s";
        }
    }
}

// Activity is worked out from the recorded first match and the instant asked about, not stored as
// a flag by the evaluation.
TEST(RoutingRules, ZeroHoldIsActiveAtOnceAndActivityFollowsTheAskedInstant) {
    Router router;
    ASSERT_TRUE(install_routing_policy(router, policy({rule("now", {when("device.cpu_pct", Op::Gt, 90.0)}, 0),
                                                       rule("later", {when("device.cpu_pct", Op::Gt, 90.0)}, 2)})));
    EXPECT_FALSE(is_rule_active(router, "now", t0));  // never evaluated
    // This one evaluation records t0 as the first match of both rules. No further evaluation is
    // needed for the checks below: 119 s falls short of the two minute hold, 120 s meets it.
    evaluate_routing_rules(router, t0, hot);
    EXPECT_TRUE(is_rule_active(router, "now", t0));
    EXPECT_FALSE(is_rule_active(router, "later", t0 + 119s));
    EXPECT_TRUE(is_rule_active(router, "later", t0 + 120s));  // activity is asked at an instant
    EXPECT_FALSE(is_rule_active(router, "later", t0 - 1h));   // an instant before the match counts as 0 s
    EXPECT_FALSE(is_rule_active(router, "unknown", t0));
}

TEST(RoutingRules, StickyRuleStaysTrippedAndReportsNoSignalOnceLapsed) {
    Router router;
    ASSERT_TRUE(install_routing_policy(
        router, policy({rule("hot", {when("device.cpu_pct", Op::Gt, 90.0)}, 1, Exit::Sticky, openai_key)})));
    evaluate_routing_rules(router, t0, hot);
    // Still matching but one second short of the hold, so the rule must not trip yet. Tripping
    // happens in the evaluation that finds the hold complete, here the one at 60 s.
    evaluate_routing_rules(router, t0 + 59s, hot);
    EXPECT_FALSE(rule_state(router, "hot")->tripped);
    evaluate_routing_rules(router, t0 + 60s, hot);
    EXPECT_TRUE(rule_state(router, "hot")->tripped);

    // While the condition still holds, the report names the rule together with the signal and its
    // value in the snapshot passed in.
    auto report = report_routing_status(router, t0 + 60s, hot);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->active_rule_id, "hot");
    ASSERT_TRUE(report->tripping);
    EXPECT_EQ(report->tripping->signal, "device.cpu_pct");
    EXPECT_EQ(report->tripping->value, json::Value(95.0));

    // The match ends here, which clears first_matched_at, but the tripped flag keeps the rule
    // active. No condition holds any more, so the report still names the rule and has no signal to
    // show for it.
    evaluate_routing_rules(router, t0 + 2h, cool);
    EXPECT_TRUE(is_rule_active(router, "hot", t0 + 2h));
    EXPECT_FALSE(rule_state(router, "hot")->first_matched_at);
    report = report_routing_status(router, t0 + 2h, cool);
    EXPECT_EQ(report->active_rule_id, "hot");
    EXPECT_FALSE(report->tripping);
}

// Stickiness starts only once the hold is complete. The miss at 30 s clears the start, so the
// match at 61 s has lasted 0 s; had t0 survived, 61 s would have exceeded the minute and tripped
// the rule.
TEST(RoutingRules, StickyRuleNotYetHeldLeavesLikeAnyOther) {
    Router router;
    ASSERT_TRUE(install_routing_policy(router, policy({rule("s", {when("device.cpu_pct", Op::Gt, 90.0)}, 1, Exit::Sticky)})));
    evaluate_routing_rules(router, t0, hot);
    evaluate_routing_rules(router, t0 + 30s, cool);
    evaluate_routing_rules(router, t0 + 61s, hot);
    EXPECT_FALSE(is_rule_active(router, "s", t0 + 61s));
    EXPECT_FALSE(rule_state(router, "s")->tripped);
}

TEST(RoutingInstall, IdenticalRulesKeepTheirStateChangedOnesStartAfresh) {
    // Zero hold, so a single matching evaluation trips it and the flag can show whether its state
    // survived.
    const Rule sticky = rule("sticky", {when("device.cpu_pct", Op::Gt, 90.0)}, 0, Exit::Sticky, openai_key);
    // A five minute hold that never completes here; its first_matched_at shows whether the state
    // of an untouched rule survived.
    const Rule held = rule("held", {when("device.cpu_pct", Op::Gt, 90.0)}, 5);
    Router router;
    ASSERT_TRUE(install_routing_policy(router, policy({sticky, held})));
    evaluate_routing_rules(router, t0, hot);
    // Confirms that the hot snapshot really trips the rule. Otherwise the cases expecting a lost
    // state would pass without proving anything.
    ASSERT_TRUE(rule_state(router, "sticky")->tripped);

    struct Case {
        const char* name;
        std::function<void(Rule&)> change;
        bool kept;
    };
    // Each case after the first changes one field. Even the name, which plays no part in matching,
    // costs the rule its state: a rule keeps it only if the whole rule is unchanged.
    const std::vector<Case> cases{
        {"identical", [](Rule&) {}, true},
        {"name", [](Rule& r) { r.name = "renamed"; }, false},
        {"hold", [](Rule& r) { r.hold_minutes = 1; }, false},
        {"condition value", [](Rule& r) { r.match.any[0].all[0].value = 91.0; }, false},
        {"chain", [](Rule& r) { r.chain.push_back(DeviceDestination{}); }, false},
        {"target", [](Rule& r) { r.to = mistral_key; }, false},
        {"exit", [](Rule& r) { r.exit = Exit::Leaves; }, false},
    };
    for (const auto& c : cases) {
        Rule changed = sticky;
        c.change(changed);
        Router fresh;
        ASSERT_TRUE(install_routing_policy(fresh, policy({sticky, held})));
        // Has to run between the two installs, as it creates the states to be kept or dropped.
        // Nothing is evaluated after the second install, so the checks see exactly what that
        // install carried over.
        evaluate_routing_rules(fresh, t0, hot);
        // Reordered, with a new rule in front: states follow the rule id, not the position.
        ASSERT_TRUE(install_routing_policy(fresh, policy({rule("new", {when("x", Op::Lt, 1.0)}), held, changed})));
        EXPECT_EQ(rule_state(fresh, "sticky")->tripped, c.kept) << c.name;
        EXPECT_EQ(rule_state(fresh, "held")->first_matched_at, t0) << c.name;
        EXPECT_FALSE(rule_state(fresh, "new")->first_matched_at) << c.name;
    }
}

// Unchanged means equal by value, and NaN is not equal to itself, so even the same rule installed
// twice counts as changed. The condition CPU != NaN holds for 95, which trips the sticky rule at
// once, and the second install then loses that state.
TEST(RoutingInstall, NanConditionNeverCountsAsUnchanged) {
    const Rule r = rule("nan", {when("device.cpu_pct", Op::Ne, std::numeric_limits<double>::quiet_NaN())}, 0,
                        Exit::Sticky);
    Router router;
    ASSERT_TRUE(install_routing_policy(router, policy({r})));
    evaluate_routing_rules(router, t0, hot);
    ASSERT_TRUE(rule_state(router, "nan")->tripped);
    ASSERT_TRUE(install_routing_policy(router, policy({r})));
    EXPECT_FALSE(rule_state(router, "nan")->tripped);
}

TEST(RoutingInstall, ClearingForgetsPolicyAndStates) {
    Router router;
    ASSERT_TRUE(install_routing_policy(router, policy({rule("s", {when("device.cpu_pct", Op::Gt, 1.0)}, 0, Exit::Sticky)})));
    evaluate_routing_rules(router, t0, hot);
    // Drops the states along with the policy. Installing the identical rule again directly would
    // have kept its tripped flag; after clearing it starts untripped.
    clear_routing_policy(router);
    EXPECT_FALSE(installed_routing_policy(router));
    EXPECT_FALSE(choose_destination(router, t0));
    EXPECT_FALSE(report_routing_status(router, t0, hot));
    ASSERT_TRUE(install_routing_policy(router, policy({rule("s", {when("device.cpu_pct", Op::Gt, 1.0)}, 0, Exit::Sticky)})));
    EXPECT_FALSE(rule_state(router, "s")->tripped);
}

TEST(RoutingChoice, OverrideThenFirstActiveRuleThenDefault) {
    Rule first = rule("first", {when("device.power", Op::Eq, std::string("battery"))}, 0, Exit::Leaves, openai_key);
    // The chain comes after the rule's own destination in the choice, so an active "first" yields
    // openai_key, mistral_key and the device, in that order.
    first.chain = {ChainDestination(mistral_key), ChainDestination(DeviceDestination{})};
    const Rule second = rule("second", {when("device.cpu_pct", Op::Gt, 90.0)}, 0, Exit::Leaves, office_peer);

    Router router;
    EXPECT_FALSE(choose_destination(router, t0));
    ASSERT_TRUE(install_routing_policy(router, policy({first, second}, mistral_key)));

    // Neither rule matches the cool snapshot, so the default is chosen and no rule id is given.
    evaluate_routing_rules(router, t0, cool);
    EXPECT_EQ(*choose_destination(router, t0), (DestinationChoice{{mistral_key}, std::nullopt}));

    // The power signal is absent, so "first" cannot hold and the choice passes to "second".
    evaluate_routing_rules(router, t0, {{"device.cpu_pct", Scalar(95.0)}});
    EXPECT_EQ(*choose_destination(router, t0), (DestinationChoice{{office_peer}, "second"}));

    // Both rules match now, and policy order decides: "first" wins and "second" adds nothing to
    // the list.
    evaluate_routing_rules(router, t0, hot);
    EXPECT_EQ(*choose_destination(router, t0),
              (DestinationChoice{{openai_key, mistral_key, DeviceDestination{}}, "first"}));

    // An override stands alone: the choice holds just that destination, without rule id, chain or
    // default.
    auto with_override = policy({first, second}, mistral_key);
    with_override.override_destination = office_peer;
    ASSERT_TRUE(install_routing_policy(router, with_override));
    evaluate_routing_rules(router, t0 + 1s, hot);
    EXPECT_EQ(*choose_destination(router, t0 + 1s), (DestinationChoice{{office_peer}, std::nullopt}));
    // The rules are still evaluated and keep their states under an override.
    EXPECT_TRUE(is_rule_active(router, "first", t0 + 1s));
    // The report leaves out the active rule and its signal while an override is in force, even
    // though the check just above finds "first" active.
    auto report = report_routing_status(router, t0 + 1s, hot);
    EXPECT_TRUE(report->override_active);
    EXPECT_FALSE(report->active_rule_id);
    EXPECT_FALSE(report->tripping);
    EXPECT_EQ(report->policy_id, "pol-1");
    EXPECT_EQ(report->revision, "r3");
}

TEST(RoutingPlan, FallsBackToDefaultThenToTheLocalEngine) {
    qelt_test::EnvGuard env;
    // Keeps keys set in the environment of the machine running the tests from affecting which
    // destinations resolve.
    env.unset("OPENAI_API_KEY").unset("MISTRAL_API_KEY");
    const Rule to_cloud = rule("cloud", {when("device.cpu_pct", Op::Gt, 90.0)}, 0, Exit::Leaves, openai_key);
    struct Case {
        const char* name;
        ProviderKeys keys;
        std::vector<Placement> plan;
        // Whether exactly one warning about falling back to local serving is expected.
        bool warned;
    };
    const ServingRoutes base = routes_with_keys({});
    const CloudProvider* openai = find_cloud_provider("openai");
    const CloudProvider* mistral = find_cloud_provider("mistral");
    // Each plan goes one step further back. With an OpenAI key the rule's own destination is used
    // and carries rule id "cloud". With only a Mistral key the rule's destination drops out and
    // the default serves, without rule id. An empty key counts as no key, so in the last case
    // neither resolves and the local engine on port 8150 takes over with a warning.
    const std::vector<Case> cases{
        {"rule resolves", {{"k-openai", "sk-1"}}, {{openai_key, "cloud", CloudUpstream{"gpt-4o", "sk-1", openai}}}, false},
        {"rule unusable, default resolves",
         {{"k-mistral", "ms-1"}},
         {{mistral_key, std::nullopt, CloudUpstream{"mistral-large", "ms-1", mistral}}},
         false},
        {"nothing resolves", {{"k-openai", ""}}, {{DeviceDestination{}, std::nullopt, LocalUpstream{8150}}}, true},
    };
    for (const auto& c : cases) {
        Router router;
        ASSERT_TRUE(install_routing_policy(router, policy({to_cloud}, mistral_key)));
        // Created anew in each round just before planning, so the count covers this case alone.
        qelt_test::LogCapture logs;
        auto plan = plan_placements(routes_with_keys(c.keys), router, hot, t0);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(*plan, c.plan) << c.name;
        EXPECT_EQ(logs.with_message("routing plan and default resolved to no placement; serving locally",
                                    "qelt_core::routing").size(),
                  c.warned ? 1u : 0u)
            << c.name;
    }
}

// No test step evaluates the rules here; each planning call does so with its own snapshot and
// instant. The first records the match at t0 and still plans locally, the second at 60 s completes
// the hold and goes to the peer, and the last one ends the match and returns to the default.
TEST(RoutingPlan, PlanningEvaluatesTheRulesItself) {
    Router router;
    ASSERT_TRUE(install_routing_policy(
        router, policy({rule("held", {when("device.cpu_pct", Op::Gt, 90.0)}, 1, Exit::Leaves, office_peer)})));
    const ServingRoutes routes = routes_with_keys({});
    EXPECT_EQ(plan_placements(routes, router, hot, t0)->front().upstream, Upstream(LocalUpstream{8150}));
    EXPECT_EQ(rule_state(router, "held")->first_matched_at, t0);
    auto later = plan_placements(routes, router, hot, t0 + 60s);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->front().upstream, Upstream(PeerUpstream{"http://10.0.0.2:8100"}));
    EXPECT_EQ(later->front().rule_id, "held");
    EXPECT_EQ(plan_placements(routes, router, cool, t0 + 61s)->front().upstream, Upstream(LocalUpstream{8150}));
}

TEST(RoutingPlan, WithoutPolicyTheLegacyRouteDecides) {
    Router router;
    ServingRoutes routes;
    routes.backend_port = 9001;
    struct Case {
        const char* name;
        routing::Route route;
        std::optional<std::string> key;
        std::optional<std::string> peer_override;
        // Either the upstream the plan must contain or the exact error text.
        std::variant<Upstream, std::string> expected;
    };
    const CloudProvider* openai = find_cloud_provider("openai");
    // A peer override wins over a cloud route even when a key is present. Provider names are
    // case-sensitive, so "OpenAI" is unknown, and an empty key fails with the same message as a
    // missing one.
    const std::vector<Case> cases{
        {"local", routing::LocalRoute{}, std::nullopt, std::nullopt, Upstream(LocalUpstream{9001})},
        {"peer", routing::PeerRoute{"http://10.1.1.1:8100"}, std::nullopt, std::nullopt,
         Upstream(PeerUpstream{"http://10.1.1.1:8100"})},
        {"forced peer beats cloud", routing::CloudRoute{"openai", "gpt"}, "sk", "http://10.9.9.9:8100",
         Upstream(PeerUpstream{"http://10.9.9.9:8100"})},
        {"cloud with key", routing::CloudRoute{"openai", "gpt"}, "sk", std::nullopt,
         Upstream(CloudUpstream{"gpt", "sk", openai})},
        {"unknown provider", routing::CloudRoute{"OpenAI", "gpt"}, "sk", std::nullopt, "unknown cloud provider"},
        {"no key", routing::CloudRoute{"openai", "gpt"}, std::nullopt, std::nullopt,
         "cloud route set but no API key is configured"},
        {"empty key", routing::CloudRoute{"openai", "gpt"}, "", std::nullopt,
         "cloud route set but no API key is configured"},
    };
    // Sets all three fields every time, so the shared routes keep nothing from the previous case.
    for (const auto& c : cases) {
        routes.route = c.route;
        routes.cloud_api_key = c.key;
        routes.peer_override = c.peer_override;
        auto plan = plan_placements(routes, router, hot, t0);
        if (const auto* upstream = std::get_if<Upstream>(&c.expected)) {
            ASSERT_TRUE(plan) << c.name;
            // Without a policy the plan is one placement that names neither a destination nor a
            // rule.
            EXPECT_EQ(*plan, (std::vector<Placement>{{std::nullopt, std::nullopt, *upstream}})) << c.name;
        } else {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error().text(), std::get<std::string>(c.expected)) << c.name;
            // The key never appears in the message.
            if (c.key && !c.key->empty()) {
                EXPECT_EQ(plan.error().text().find(*c.key), std::string::npos);
            }
        }
    }
}

TEST(RoutingStatus, NamesTheFirstActiveRuleAndTheSignalOfItsFirstHoldingGroup) {
    // The hot snapshot has no device.temp_c, so the first group fails and the second one holds.
    // Both conditions of that group hold, and the report names the first of them, device.power.
    // The "idle" rule installed in front is skipped because 95 is not below 1.
    Rule r = rule("r", {when("device.temp_c", Op::Gt, 80.0)});
    r.match.any.push_back(Group{{when("device.power", Op::Eq, std::string("battery")), when("device.cpu_pct", Op::Gt, 1.0)}});
    Router router;
    ASSERT_TRUE(install_routing_policy(router, policy({rule("idle", {when("device.cpu_pct", Op::Lt, 1.0)}), r})));
    evaluate_routing_rules(router, t0, hot);
    auto report = report_routing_status(router, t0, hot);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->override_active);
    EXPECT_EQ(report->active_rule_id, "r");
    ASSERT_TRUE(report->tripping);
    EXPECT_EQ(report->tripping->signal, "device.power");
    EXPECT_EQ(report->tripping->value, json::Value("battery"));
    // Nothing has been served through this Router, so there is no failure and no last placement to
    // report.
    EXPECT_TRUE(report->failing_destinations.empty());
    EXPECT_FALSE(report->last_placement);

    evaluate_routing_rules(router, t0 + 1s, cool);
    report = report_routing_status(router, t0 + 1s, cool);
    EXPECT_FALSE(report->active_rule_id);
    EXPECT_FALSE(report->tripping);
}

// JSON has no notation for infinity or NaN, so such a value becomes null instead of breaking the
// document.
TEST(RoutingStatus, NonFiniteSignalValueIsWrittenAsNull) {
    EXPECT_TRUE(scalar_to_json(Scalar(std::numeric_limits<double>::infinity())).is_null());
    EXPECT_EQ(scalar_to_json(Scalar(2.5)), json::Value(2.5));
    EXPECT_EQ(scalar_to_json(Scalar(false)), json::Value(false));
}

}  // namespace

namespace {

TEST(RoutingConcurrency, PlansStayConsistentWhilePoliciesAreReplaced) {
    using namespace qelt_core::routing;
    // Two policies of different lengths: a plan that saw one policy's rules with the other's
    // states would read past the end or name a rule the policy does not have.
    auto make = [](int rules, const std::string& prefix) {
        RoutingPolicyDocument doc;
        doc.policy_id = prefix;
        // Rule i holds while the CPU value is above i, and its id is the prefix plus i, so the
        // first letter of a rule id tells which policy it came from.
        for (int i = 0; i < rules; ++i) {
            Rule r;
            r.id = prefix + std::to_string(i);
            r.match.any.push_back(Group{{Condition{"device.cpu_pct", Op::Gt, Scalar(double(i))}}});
            r.to = PeerDestination{"d", "m", std::string("http://10.0.0.1:1")};
            doc.rules.push_back(r);
        }
        return doc;
    };
    const auto small = make(2, "s");
    const auto large = make(30, "l");
    Router router;
    ASSERT_TRUE(install_routing_policy(router, small));
    ServingRoutes routes;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> planners;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        planners.emplace_back([&, t] {
            // The planners see 0, 5, up to 25, so they disagree about which rules hold: 0 matches
            // none, while 25 matches the first 25 rules of the large policy.
            SignalSnapshot signals{{"device.cpu_pct", Scalar(double(t * 5))}};
            Clock::Instant now = Clock::Instant{} + std::chrono::hours(1);
            while (!stop.load()) {
                now += std::chrono::milliseconds(1);
                auto plan = plan_placements(routes, router, signals, now);
                // A plan has to exist and be non-empty at every moment, including just after a
                // clear, when no policy is installed. A missing rule id is fine; one that is
                // present must start with the prefix of one of the two policies.
                if (!plan || plan->empty()) ++bad;
                else if (plan->front().rule_id && plan->front().rule_id->front() != 's' &&
                         plan->front().rule_id->front() != 'l')
                    ++bad;
            }
        });
    }
    // Even rounds install the large policy and odd ones the small, so the number of rule states
    // keeps jumping between 30 and 2. Every 50th round, starting with the first, also clears the
    // policy right after evaluating it.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(install_routing_policy(router, i % 2 ? small : large));
        evaluate_routing_rules(router, Clock::Instant{} + std::chrono::hours(2), {{"device.cpu_pct", Scalar(50.0)}});
        if (i % 50 == 0) clear_routing_policy(router);
    }
    // Must come before the joins, since the planners loop until they see it.
    stop = true;
    for (auto& planner : planners) planner.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
