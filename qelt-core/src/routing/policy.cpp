#include "routing/policy.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace qelt_core::routing {

std::expected<RoutingPolicyDocument, json::JsonError> read_routing_policy_document(std::string_view text) {
    return json::from_json_text<RoutingPolicyDocument>(text);
}

std::expected<RoutingPolicyDocument, json::JsonError> routing_policy_from_value(json::Value value) {
    return json::from_json_value<RoutingPolicyDocument>(std::move(value));
}

std::string write_routing_policy_document(const RoutingPolicyDocument& policy) {
    return json::to_indented_json(policy);
}

Status validate_routing_policy(const RoutingPolicyDocument& policy) {
    std::unordered_set<std::string_view> seen;
    for (const auto& rule : policy.rules) {
        if (!seen.insert(rule.id).second) {
            return fail(CoreError::message(fmt::format("routing policy has duplicate rule id: {}", rule.id)));
        }
        const auto& groups = rule.match.any;
        const bool empty_group =
            groups.empty() || std::ranges::any_of(groups, [](const Group& g) { return g.all.empty(); });
        if (empty_group) {
            return fail(CoreError::message(fmt::format("routing policy rule {} has an empty condition group", rule.id)));
        }
    }
    return {};
}

std::vector<std::string> policy_key_ids(const std::optional<RoutingPolicyDocument>& policy) {
    if (!policy) return {};
    return policy->refs.key_ids;
}

}  // namespace qelt_core::routing
