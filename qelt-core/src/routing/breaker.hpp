#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/clock.hpp"
#include "routing/destination.hpp"
#include "routing/status_report.hpp"

// The circuit breaker of the serving gateway: a destination that failed `threshold` times in a
// row is refused for the cool-down, then one request at a time probes it; its first success
// forgets it. Keys are placement keys (placement_key). Shared by every request task and the
// daemon; each call is one short lookup or update.
namespace qelt_core::routing {

inline constexpr std::chrono::seconds kBreakerCoolDown{30};
inline constexpr std::uint32_t kBreakerThreshold = 3;
inline constexpr std::size_t kFailingSnapshotLimit = 8;

// A destination that has been failing for at least the snapshot's window.
struct FailingSnapshotEntry {
    Destination destination;
    std::optional<std::string> rule_id;
    Clock::Instant first_failure;
    FailureClass failure_class = FailureClass::Outage;
    bool operator==(const FailingSnapshotEntry&) const = default;
};

// What the engine supervisor last said of the local language-model engine, which the local
// destination's answers depend on.
enum class LocalEnginePhase {
    unknown,     // nobody has said: the local destination is tried as any other
    idle,        // nothing is deployed to it
    starting,    // started, its health check not yet answered
    serving,     // its health check answered
    failed,      // it did not become healthy, or it stopped
    crash_loop,  // it keeps exiting; waiting out the restart back-off
};

struct LocalEngineState {
    LocalEnginePhase phase = LocalEnginePhase::unknown;
    Clock::Instant since{};  // when it entered the phase
    std::string detail;      // why, for failed and crash_loop
    std::vector<std::string> models;  // the aliases it is to serve
};

class Breaker {
public:
    explicit Breaker(std::shared_ptr<const Clock> clock, Clock::Duration cool_down = kBreakerCoolDown,
                     std::uint32_t threshold = kBreakerThreshold);
    ~Breaker();
    Breaker(const Breaker&) = delete;
    Breaker& operator=(const Breaker&) = delete;

private:
    friend struct BreakerAccess;
    struct Entry;
    struct Shard;
    static constexpr std::size_t kShards = 16;

    std::shared_ptr<const Clock> clock_;
    Clock::Duration cool_down_;
    std::uint32_t threshold_;
    std::unique_ptr<std::array<Shard, kShards>> shards_;
    struct LocalCell;
    std::unique_ptr<LocalCell> local_;
};

// Records what the supervisor sees of the local engine. Serving also forgets the local
// destination's failures at once: an engine seen healthy again is tried again at once, not
// after the cool-down.
void set_local_engine_state(Breaker& breaker, LocalEngineState state);
LocalEngineState local_engine_state(const Breaker& breaker);
// The phase alone, without a lock (the gateway asks on every local attempt).
LocalEnginePhase local_engine_phase(const Breaker& breaker);

// The placement key of the local engine (placement_key of a local placement).
inline constexpr std::string_view kLocalPlacementKey = "local";

// Whether the destination may be tried now. Closed: yes. Open (before `open_until`): no.
// Half-open (cool-down over): yes for exactly one caller, which re-arms the cool-down.
bool allow_destination(Breaker& breaker, std::string_view key);

// Counts a failure that started at `at`; from the threshold on, the destination is refused
// until `at` + cool-down. With a destination, the failure is also kept for the status
// snapshot (first and latest instant, destination, rule and class); without one (the legacy
// route) it only counts.
void record_destination_failure(Breaker& breaker, std::string_view key, const std::optional<Destination>& destination,
                                std::optional<std::string> rule_id, FailureClass failure_class, Clock::Instant at);

// Forgets the destination: the next failure starts a fresh count.
void record_destination_success(Breaker& breaker, std::string_view key);

// Drops entries whose latest failure is 2 × window or more before now, then gives the at most
// eight destinations that have been failing for at least `window`, oldest first failure first.
std::vector<FailingSnapshotEntry> snapshot_failing_destinations(Breaker& breaker, Clock::Duration window,
                                                                Clock::Instant now);

}  // namespace qelt_core::routing
