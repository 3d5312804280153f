#include "routing/router.hpp"

#include <cmath>
#include <mutex>

#include "foundation/log.hpp"

namespace qelt_core::routing {

// The document with each condition's signal turned into an index into the policy's own list of
// signal names, so that a plan looks each signal up once, not once per condition.
struct CompiledCondition {
    std::size_t signal = 0;
    Op op = Op::Lt;
    Scalar value;
};

struct CompiledRule {
    std::vector<std::vector<CompiledCondition>> groups;
    std::uint64_t hold_seconds = 0;
    bool sticky = false;
    std::vector<Destination> destinations;  // `to`, then the chain
    std::optional<std::string> rule_id;
};

struct CompiledPolicy {
    RoutingPolicyDocument document;
    std::vector<std::string> signal_names;
    std::vector<CompiledRule> rules;
    std::vector<Destination> default_only;
};

namespace {

using SignalValues = std::vector<const Scalar*>;  // by signal index; null when absent

bool compare(Op op, const Scalar& signal, const Scalar& value) {
    const auto* s = std::get_if<double>(&signal);
    const auto* v = std::get_if<double>(&value);
    switch (op) {
        case Op::Lt: return s && v && *s < *v;
        case Op::Le: return s && v && *s <= *v;
        case Op::Gt: return s && v && *s > *v;
        case Op::Ge: return s && v && *s >= *v;
        case Op::Eq: return signal.index() == value.index() && signal == value;
        case Op::Ne: return !(signal.index() == value.index() && signal == value);
    }
    return false;
}

bool group_holds(const std::vector<CompiledCondition>& group, const SignalValues& values) {
    if (group.empty()) return false;
    for (const auto& condition : group) {
        const Scalar* current = values[condition.signal];
        if (!current || !compare(condition.op, *current, condition.value)) return false;
    }
    return true;
}

bool rule_matches(const CompiledRule& rule, const SignalValues& values) {
    for (const auto& group : rule.groups)
        if (group_holds(group, values)) return true;
    return false;
}

std::uint64_t whole_seconds_since(Clock::Instant since, Clock::Instant now) {
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

RuleState advanced(const CompiledRule& rule, RuleState state, bool matches, Clock::Instant now) {
    if (!matches) {
        state.first_matched_at.reset();
        return state;
    }
    if (!state.first_matched_at) state.first_matched_at = now;
    if (rule.sticky && whole_seconds_since(*state.first_matched_at, now) >= rule.hold_seconds) state.tripped = true;
    return state;
}

bool is_active(const CompiledRule& rule, const RuleState& state, Clock::Instant now) {
    if (rule.sticky && state.tripped) return true;
    return state.first_matched_at && whole_seconds_since(*state.first_matched_at, now) >= rule.hold_seconds;
}

SignalValues signal_values(const CompiledPolicy& policy, const SignalSnapshot& signals) {
    SignalValues values(policy.signal_names.size(), nullptr);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (auto found = signals.find(policy.signal_names[i]); found != signals.end()) values[i] = &found->second;
    return values;
}

std::shared_ptr<const CompiledPolicy> compile(RoutingPolicyDocument document) {
    auto policy = std::make_shared<CompiledPolicy>();
    auto signal_index = [&](const std::string& name) {
        for (std::size_t i = 0; i < policy->signal_names.size(); ++i)
            if (policy->signal_names[i] == name) return i;
        policy->signal_names.push_back(name);
        return policy->signal_names.size() - 1;
    };
    for (const auto& rule : document.rules) {
        CompiledRule compiled;
        for (const auto& group : rule.match.any) {
            auto& conditions = compiled.groups.emplace_back();
            for (const auto& condition : group.all)
                conditions.push_back({signal_index(condition.signal), condition.op, condition.value});
        }
        compiled.hold_seconds = std::uint64_t{rule.hold_minutes} * 60;
        compiled.sticky = rule.exit == Exit::Sticky;
        compiled.destinations.push_back(rule.to);
        for (const auto& step : rule.chain) compiled.destinations.push_back(to_destination(step));
        compiled.rule_id = rule.id;
        policy->rules.push_back(std::move(compiled));
    }
    policy->default_only = {document.default_destination};
    policy->document = std::move(document);
    return policy;
}

const std::vector<Destination>& override_only(const CompiledPolicy& policy, std::vector<Destination>& storage) {
    storage.assign(1, *policy.document.override_destination);
    return storage;
}

// The choice at `now` from the states as they stand: override, first active rule, default.
// Returns the destinations by reference into the policy where it can, to keep plans cheap.
struct ChoiceView {
    const std::vector<Destination>* destinations;
    const std::optional<std::string>* rule_id;
};

ChoiceView choose(const CompiledPolicy& policy, const std::vector<RuleState>& states, Clock::Instant now,
                  std::vector<Destination>& override_storage) {
    static const std::optional<std::string> no_rule;
    if (policy.document.override_destination) return {&override_only(policy, override_storage), &no_rule};
    for (std::size_t i = 0; i < policy.rules.size(); ++i)
        if (is_active(policy.rules[i], states[i], now)) return {&policy.rules[i].destinations, &policy.rules[i].rule_id};
    return {&policy.default_only, &no_rule};
}

void apply_evaluation(const CompiledPolicy& policy, std::vector<RuleState>& states, const SignalValues& values,
                      Clock::Instant now) {
    for (std::size_t i = 0; i < policy.rules.size(); ++i)
        states[i] = advanced(policy.rules[i], states[i], rule_matches(policy.rules[i], values), now);
}

// Whether an evaluation at `now` would change any state; when not, a plan can be made under
// the shared lock and concurrent requests do not queue behind each other.
bool evaluation_changes(const CompiledPolicy& policy, const std::vector<RuleState>& states, const SignalValues& values,
                        Clock::Instant now) {
    for (std::size_t i = 0; i < policy.rules.size(); ++i)
        if (advanced(policy.rules[i], states[i], rule_matches(policy.rules[i], values), now) != states[i]) return true;
    return false;
}

std::vector<Placement> expand_choice(const CompiledPolicy& policy, const std::vector<RuleState>& states,
                                     const ServingRoutes& routes, Clock::Instant now) {
    std::vector<Destination> override_storage;
    const ChoiceView choice = choose(policy, states, now, override_storage);
    auto placements = expand_destinations(*choice.destinations, routes, *choice.rule_id);
    if (!placements.empty()) return placements;
    placements = expand_destinations(policy.default_only, routes, std::nullopt);
    if (!placements.empty()) return placements;
    log::warn(kRoutingTarget, "routing plan and default resolved to no placement; serving locally");
    placements.push_back(Placement{Destination(DeviceDestination{}), std::nullopt, LocalUpstream{routes.backend_port}});
    return placements;
}

std::optional<std::size_t> rule_index(const CompiledPolicy& policy, std::string_view rule_id) {
    for (std::size_t i = 0; i < policy.rules.size(); ++i)
        if (policy.document.rules[i].id == rule_id) return i;
    return std::nullopt;
}

}  // namespace

struct RouterAccess {
    static ReadMostlyMutex& mutex(const Router& router) { return router.mutex_; }
    static std::shared_ptr<const CompiledPolicy>& policy(Router& router) { return router.policy_; }
    static const std::shared_ptr<const CompiledPolicy>& policy(const Router& router) { return router.policy_; }
    static std::vector<RuleState>& states(Router& router) { return router.states_; }
    static const std::vector<RuleState>& states(const Router& router) { return router.states_; }
};

Router::Router() = default;
Router::~Router() = default;

Status install_routing_policy(Router& router, RoutingPolicyDocument policy) {
    if (auto valid = validate_routing_policy(policy); !valid) return valid;
    auto compiled = compile(std::move(policy));
    std::vector<RuleState> states(compiled->rules.size());

    std::unique_lock lock(RouterAccess::mutex(router));
    if (const auto& old = RouterAccess::policy(router)) {
        const auto& old_states = RouterAccess::states(router);
        for (std::size_t i = 0; i < compiled->rules.size(); ++i) {
            const Rule& rule = compiled->document.rules[i];
            const auto found = rule_index(*old, rule.id);
            // Equality is field by field, numbers by floating-point equality: a NaN value never
            // compares equal, so such a rule always starts afresh.
            if (found && old->document.rules[*found] == rule) states[i] = old_states[*found];
        }
    }
    RouterAccess::policy(router) = std::move(compiled);
    RouterAccess::states(router) = std::move(states);
    return {};
}

void clear_routing_policy(Router& router) {
    std::unique_lock lock(RouterAccess::mutex(router));
    RouterAccess::policy(router).reset();
    RouterAccess::states(router).clear();
}

std::optional<RoutingPolicyDocument> installed_routing_policy(const Router& router) {
    std::shared_lock lock(RouterAccess::mutex(router));
    const auto& policy = RouterAccess::policy(router);
    if (!policy) return std::nullopt;
    return policy->document;
}

void evaluate_routing_rules(Router& router, Clock::Instant now, const SignalSnapshot& signals) {
    std::unique_lock lock(RouterAccess::mutex(router));
    const auto& policy = RouterAccess::policy(router);
    if (!policy) return;
    apply_evaluation(*policy, RouterAccess::states(router), signal_values(*policy, signals), now);
}

bool is_rule_active(const Router& router, std::string_view rule_id, Clock::Instant now) {
    std::shared_lock lock(RouterAccess::mutex(router));
    const auto& policy = RouterAccess::policy(router);
    if (!policy) return false;
    const auto index = rule_index(*policy, rule_id);
    return index && is_active(policy->rules[*index], RouterAccess::states(router)[*index], now);
}

std::optional<RuleState> rule_state(const Router& router, std::string_view rule_id) {
    std::shared_lock lock(RouterAccess::mutex(router));
    const auto& policy = RouterAccess::policy(router);
    if (!policy) return std::nullopt;
    const auto index = rule_index(*policy, rule_id);
    if (!index) return std::nullopt;
    return RouterAccess::states(router)[*index];
}

std::optional<DestinationChoice> choose_destination(const Router& router, Clock::Instant now) {
    std::shared_lock lock(RouterAccess::mutex(router));
    const auto& policy = RouterAccess::policy(router);
    if (!policy) return std::nullopt;
    std::vector<Destination> override_storage;
    const ChoiceView choice = choose(*policy, RouterAccess::states(router), now, override_storage);
    return DestinationChoice{*choice.destinations, *choice.rule_id};
}

Result<std::vector<Placement>> plan_placements(const ServingRoutes& routes, Router& router,
                                               const SignalSnapshot& signals, Clock::Instant now) {
    bool has_policy = false;
    {
        std::shared_lock lock(RouterAccess::mutex(router));
        const auto& policy = RouterAccess::policy(router);
        if (policy) {
            has_policy = true;
            const SignalValues values = signal_values(*policy, signals);
            if (!evaluation_changes(*policy, RouterAccess::states(router), values, now))
                return expand_choice(*policy, RouterAccess::states(router), routes, now);
        }
    }
    // Without a policy the serving routes decide alone: the exclusive hold, which every
    // other request on every loop would wait for, is not taken for them.
    if (has_policy) {
        // Some rule state moves: evaluate, choose and expand as one exclusive operation.
        std::unique_lock lock(RouterAccess::mutex(router));
        const auto& policy = RouterAccess::policy(router);
        if (policy) {
            auto& states = RouterAccess::states(router);
            apply_evaluation(*policy, states, signal_values(*policy, signals), now);
            return expand_choice(*policy, states, routes, now);
        }
    }
    auto upstream = check_cloud_route(routes);
    if (!upstream) return fail(std::move(upstream.error()));
    std::vector<Placement> legacy;
    legacy.push_back(Placement{std::nullopt, std::nullopt, std::move(*upstream)});
    return legacy;
}

json::Value scalar_to_json(const Scalar& value) {
    if (const auto* number = std::get_if<double>(&value)) {
        if (!std::isfinite(*number)) return json::Value(nullptr);
        return json::Value(*number);
    }
    if (const auto* flag = std::get_if<bool>(&value)) return json::Value(*flag);
    return json::Value(std::get<std::string>(value));
}

std::optional<RoutingStatusReport> report_routing_status(const Router& router, Clock::Instant now,
                                                         const SignalSnapshot& signals) {
    std::shared_lock lock(RouterAccess::mutex(router));
    const auto& policy = RouterAccess::policy(router);
    if (!policy) return std::nullopt;
    RoutingStatusReport report;
    report.policy_id = policy->document.policy_id;
    report.revision = policy->document.revision;
    if (policy->document.override_destination) {
        report.override_active = true;
        return report;
    }
    const auto& states = RouterAccess::states(router);
    for (std::size_t i = 0; i < policy->rules.size(); ++i) {
        if (!is_active(policy->rules[i], states[i], now)) continue;
        report.active_rule_id = policy->document.rules[i].id;
        // The signal that holds the rule now: the first condition of its first holding group.
        const SignalValues values = signal_values(*policy, signals);
        for (const auto& group : policy->rules[i].groups) {
            if (!group_holds(group, values)) continue;
            const std::size_t signal = group.front().signal;
            if (const Scalar* current = values[signal])
                report.tripping = TrippingSignal{policy->signal_names[signal], scalar_to_json(*current)};
            break;
        }
        break;
    }
    return report;
}

bool condition_holds(const Condition& condition, const SignalSnapshot& signals) {
    const auto found = signals.find(condition.signal);
    return found != signals.end() && compare(condition.op, found->second, condition.value);
}

}  // namespace qelt_core::routing
