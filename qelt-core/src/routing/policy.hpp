#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/error.hpp"
#include "json/json.hpp"
#include "routing/destination.hpp"

// The organisation's routing policy as the control plane sends it and the desired state
// stores it. Rule state (when a match began, whether a sticky rule tripped) is the
// evaluator's and never part of the document.
namespace qelt_core::routing {

// Which of the control plane's sources supplied the policy; stored and written back only.
enum class PolicySource : std::uint8_t { Pinned, Selector, OrgDefault };

// What happens to an active rule when its match stops holding.
enum class Exit : std::uint8_t {
    Leaves,  // it stops being active; the hold time starts again at the next match
    Sticky,  // once active it stays tripped for as long as the evaluator keeps its state
};

enum class Op : std::uint8_t { Lt, Le, Gt, Ge, Eq, Ne };

// A condition's value. Numbers are held as doubles, so 80 and 80.0 are one value; a string
// is never converted ("80" is not 80).
struct Scalar : std::variant<bool, double, std::string> {
    using variant::variant;
};

struct Condition {
    std::string signal;
    Op op = Op::Lt;
    Scalar value;
    bool operator==(const Condition&) const = default;
};

// Holds when every condition holds.
struct Group {
    std::vector<Condition> all;
    bool operator==(const Group&) const = default;
};

// Holds when at least one group holds.
struct Match {
    std::vector<Group> any;
    bool operator==(const Match&) const = default;
};

struct Rule {
    std::string id;
    std::string name;
    Match match;
    std::uint32_t hold_minutes = 0;
    Destination to;
    std::vector<ChainDestination> chain;
    Exit exit = Exit::Leaves;
    bool operator==(const Rule&) const = default;
};

// The ids a policy refers to; `key_ids` are the provider keys the agent fetches for it.
struct Refs {
    std::vector<std::string> key_ids;
    std::vector<std::string> peer_device_ids;
    bool operator==(const Refs&) const = default;
};

struct RoutingPolicyDocument {
    std::string policy_id;
    PolicySource policy_source = PolicySource::Pinned;
    std::string revision;  // a label, not a number
    std::optional<Destination> override_destination;  // "override": when set, the rules do not decide
    std::vector<Rule> rules;                          // in priority order
    Destination default_destination;                  // "default"
    Refs refs;
    bool operator==(const RoutingPolicyDocument&) const = default;
};

constexpr auto json_declare(json::Tag<PolicySource>) {
    return json::unit_enum<PolicySource>("PolicySource", {{PolicySource::Pinned, "pinned"},
                                                          {PolicySource::Selector, "selector"},
                                                          {PolicySource::OrgDefault, "org_default"}});
}

constexpr auto json_declare(json::Tag<Exit>) {
    return json::unit_enum<Exit>("Exit", {{Exit::Leaves, "leaves"}, {Exit::Sticky, "sticky"}});
}

constexpr auto json_declare(json::Tag<Op>) {
    return json::unit_enum<Op>("Op", {{Op::Lt, "<"}, {Op::Le, "<="}, {Op::Gt, ">"}, {Op::Ge, ">="}, {Op::Eq, "=="},
                                      {Op::Ne, "!="}});
}

constexpr auto json_declare(json::Tag<Scalar>) { return json::untagged<Scalar>("Scalar"); }

constexpr auto json_declare(json::Tag<Condition>) {
    return json::record<Condition>("Condition", json::required("signal", &Condition::signal),
                                   json::required("op", &Condition::op), json::required("value", &Condition::value));
}

constexpr auto json_declare(json::Tag<Group>) {
    return json::record<Group>("Group", json::required("all", &Group::all));
}

constexpr auto json_declare(json::Tag<Match>) {
    return json::record<Match>("Match", json::required("any", &Match::any));
}

constexpr auto json_declare(json::Tag<Rule>) {
    using json::required, json::defaulted;
    return json::record<Rule>("Rule", required("id", &Rule::id), required("name", &Rule::name),
                              required("match", &Rule::match), required("hold_minutes", &Rule::hold_minutes),
                              required("to", &Rule::to), defaulted("chain", &Rule::chain),
                              required("exit", &Rule::exit));
}

constexpr auto json_declare(json::Tag<Refs>) {
    return json::record<Refs>("Refs", json::defaulted("key_ids", &Refs::key_ids),
                              json::defaulted("peer_device_ids", &Refs::peer_device_ids));
}

constexpr auto json_declare(json::Tag<RoutingPolicyDocument>) {
    using json::required, json::defaulted;
    using D = RoutingPolicyDocument;
    return json::record<D>("RoutingPolicyDocument", required("policy_id", &D::policy_id),
                           required("policy_source", &D::policy_source), required("revision", &D::revision),
                           // none also when null or when the array form leaves it off
                           defaulted("override", &D::override_destination), defaulted("rules", &D::rules),
                           required("default", &D::default_destination), defaulted("refs", &D::refs));
}

std::expected<RoutingPolicyDocument, json::JsonError> read_routing_policy_document(std::string_view text);
std::expected<RoutingPolicyDocument, json::JsonError> routing_policy_from_value(json::Value value);
std::string write_routing_policy_document(const RoutingPolicyDocument& policy);  // indented

// The two rules a policy must pass before it is stored or installed; reading does not apply
// them. Rules are visited in order, each rule's id before its groups, and the first fault
// is reported as a free-text error: "routing policy has duplicate rule id: {}" or
// "routing policy rule {} has an empty condition group".
Status validate_routing_policy(const RoutingPolicyDocument& policy);

// The provider-key ids a stored policy needs; empty without a policy.
std::vector<std::string> policy_key_ids(const std::optional<RoutingPolicyDocument>& policy);

}  // namespace qelt_core::routing
