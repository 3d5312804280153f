#pragma once

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "routing/destination.hpp"
#include "routing/placement.hpp"
#include "routing/policy.hpp"
#include "routing/read_mostly_mutex.hpp"
#include "routing/status_report.hpp"

// The organisation's routing policy in compiled form: which rules are active at an instant,
// where a request should go and in which order, and what the routing status says.
//
// One router serves the whole process: the daemon installs, clears, evaluates and reports; every
// request task plans. Each operation is atomic with respect to the others. Every instant comes
// from the caller's monotonic clock, so holds and sticky trips ignore changes of the wall clock.
namespace qelt_core::routing {

// The device signals rules compare against, by name ("device.cpu_pct", "llm.ttft_ms", ...);
// a signal that has no meaningful value is absent.
using SignalSnapshot = std::map<std::string, Scalar, std::less<>>;

// Evaluation state of one rule.
struct RuleState {
    std::optional<Clock::Instant> first_matched_at;  // start of the current uninterrupted match
    bool tripped = false;                            // a sticky rule that held for its hold time
    bool operator==(const RuleState&) const = default;
};

// The destinations to try, in order, and the rule that chose them (none for override/default).
struct DestinationChoice {
    std::vector<Destination> destinations;  // never empty
    std::optional<std::string> rule_id;
    bool operator==(const DestinationChoice&) const = default;
};

struct CompiledPolicy;  // the installed document with its conditions prepared for evaluation

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

private:
    friend struct RouterAccess;
    mutable ReadMostlyMutex mutex_;
    std::shared_ptr<const CompiledPolicy> policy_;  // null while no policy is installed
    std::vector<RuleState> states_;                 // one per rule of the policy, in rule order
};

// Validates and installs; a rule that is unchanged in every field (NaN never equal) keeps its
// state, every other rule starts afresh. A refused policy leaves the router as it was and
// gives the validation message.
Status install_routing_policy(Router& router, RoutingPolicyDocument policy);

// No policy and no state (the desired state holds no policy).
void clear_routing_policy(Router& router);

// The installed document, if any.
std::optional<RoutingPolicyDocument> installed_routing_policy(const Router& router);

// Advances every rule's state at `now` against the snapshot; nothing without a policy.
void evaluate_routing_rules(Router& router, Clock::Instant now, const SignalSnapshot& signals);

// Whether the rule with this id is active at `now` (held for its hold time, or tripped sticky).
bool is_rule_active(const Router& router, std::string_view rule_id, Clock::Instant now);

// The state of a rule of the installed policy, for inspection; none for an unknown id.
std::optional<RuleState> rule_state(const Router& router, std::string_view rule_id);

// None without a policy; else the override alone, or the first active rule's `to` and chain,
// or the default alone.
std::optional<DestinationChoice> choose_destination(const Router& router, Clock::Instant now);

// The ordered, non-empty plan of a request: evaluate and choose under the policy, expand, fall
// back to the default, then to the local engine (with a warning); without a policy the legacy
// route, whose two error texts are returned as the error.
Result<std::vector<Placement>> plan_placements(const ServingRoutes& routes, Router& router,
                                               const SignalSnapshot& signals, Clock::Instant now);

// The router's part of the routing status (policy id, revision, override, active rule and the
// signal that holds it); none without a policy. `last_placement` and `failing_destinations`
// are left for the caller.
std::optional<RoutingStatusReport> report_routing_status(const Router& router, Clock::Instant now,
                                                         const SignalSnapshot& signals);

// Whether the condition holds against the snapshot: an absent signal never holds, "!=" included;
// ordering needs two numbers; "==" needs the same kind; NaN is unequal to everything.
bool condition_holds(const Condition& condition, const SignalSnapshot& signals);

// A scalar as it appears in the routing status: a number that is not finite becomes null.
json::Value scalar_to_json(const Scalar& value);

}  // namespace qelt_core::routing
