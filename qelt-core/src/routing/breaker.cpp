#include "routing/breaker.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace qelt_core::routing {

namespace {

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

}  // namespace

struct Breaker::Entry {
    std::uint32_t failures = 0;
    std::optional<Clock::Instant> open_until;
    std::optional<Clock::Instant> first_failure;
    std::optional<Clock::Instant> last_failure;
    std::optional<Destination> destination;
    std::optional<std::string> rule_id;
    std::optional<FailureClass> failure_class;
};

// Keys spread over shards so that requests for different destinations do not meet on one
// lock. Two filters per shard, one bit per key hash, say which keys may have an entry at all
// (`present`) and which may have an `open_until` (`armed`): a check for a healthy destination
// finds its bit clear and answers without the lock, so healthy traffic never contends. The bits
// are set under the lock before the entry can be seen as open and cleared only by a rebuild
// under the lock; a stale set bit merely sends the caller to the lock.
struct alignas(64) Breaker::Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries;
    std::atomic<std::uint64_t> present{0};
    std::atomic<std::uint64_t> armed{0};

    // With the mutex held, after entries lost their `open_until` or went away.
    void rebuild_filters() {
        std::uint64_t present_mask = 0;
        std::uint64_t armed_mask = 0;
        for (const auto& [key, entry] : entries) {
            const std::uint64_t bit = std::uint64_t{1} << ((KeyHash{}(key) >> 8) & 63);
            present_mask |= bit;
            if (entry.open_until) armed_mask |= bit;
        }
        present.store(present_mask, std::memory_order_release);
        armed.store(armed_mask, std::memory_order_release);
    }
};

struct Breaker::LocalCell {
    std::atomic<LocalEnginePhase> phase{LocalEnginePhase::unknown};
    mutable std::mutex mutex;
    LocalEngineState state;
};

struct BreakerAccess {
    using Entry = Breaker::Entry;
    struct Slot {
        Breaker::Shard& shard;
        std::uint64_t bit;
    };
    static Slot slot(Breaker& breaker, std::string_view key) {
        const std::size_t hash = KeyHash{}(key);
        return {(*breaker.shards_)[hash % Breaker::kShards], std::uint64_t{1} << ((hash >> 8) & 63)};
    }
    static Clock::Instant now(const Breaker& breaker) { return breaker.clock_->now(); }
    static Clock::Duration cool_down(const Breaker& breaker) { return breaker.cool_down_; }
    static std::uint32_t threshold(const Breaker& breaker) { return breaker.threshold_; }
    static std::array<Breaker::Shard, Breaker::kShards>& shards(Breaker& breaker) { return *breaker.shards_; }
    static Breaker::LocalCell& local(const Breaker& breaker) { return *breaker.local_; }
};

Breaker::Breaker(std::shared_ptr<const Clock> clock, Clock::Duration cool_down, std::uint32_t threshold)
    : clock_(std::move(clock)),
      cool_down_(cool_down),
      threshold_(threshold),
      shards_(std::make_unique<std::array<Shard, kShards>>()),
      local_(std::make_unique<LocalCell>()) {}

Breaker::~Breaker() = default;

bool allow_destination(Breaker& breaker, std::string_view key) {
    auto [shard, bit] = BreakerAccess::slot(breaker, key);
    if ((shard.armed.load(std::memory_order_acquire) & bit) == 0) return true;

    std::lock_guard lock(shard.mutex);
    const auto found = shard.entries.find(key);
    if (found == shard.entries.end() || !found->second.open_until) return true;
    const Clock::Instant now = BreakerAccess::now(breaker);
    if (now < *found->second.open_until) return false;
    // Half-open: this caller probes, everyone else waits for another cool-down.
    found->second.open_until = now + BreakerAccess::cool_down(breaker);
    return true;
}

void record_destination_failure(Breaker& breaker, std::string_view key, const std::optional<Destination>& destination,
                                std::optional<std::string> rule_id, FailureClass failure_class, Clock::Instant at) {
    auto [shard, bit] = BreakerAccess::slot(breaker, key);
    std::lock_guard lock(shard.mutex);
    auto found = shard.entries.find(key);
    if (found == shard.entries.end()) {
        found = shard.entries.emplace(std::string(key), BreakerAccess::Entry{}).first;
        shard.present.fetch_or(bit, std::memory_order_release);
    }
    BreakerAccess::Entry& entry = found->second;

    if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
    if (entry.failures >= BreakerAccess::threshold(breaker)) {
        entry.open_until = at + BreakerAccess::cool_down(breaker);
        shard.armed.fetch_or(bit, std::memory_order_release);
    }
    // A legacy-route failure has no destination to report: it only counts.
    if (destination) {
        if (!entry.first_failure) entry.first_failure = at;
        entry.last_failure = at;
        entry.destination = destination;
        entry.rule_id = std::move(rule_id);
        entry.failure_class = failure_class;
    }
}

void record_destination_success(Breaker& breaker, std::string_view key) {
    auto [shard, bit] = BreakerAccess::slot(breaker, key);
    // Nothing to forget for a destination that has not failed, the common case.
    if ((shard.present.load(std::memory_order_acquire) & bit) == 0) return;
    std::lock_guard lock(shard.mutex);
    const auto found = shard.entries.find(key);
    if (found == shard.entries.end()) return;
    shard.entries.erase(found);
    shard.rebuild_filters();
}

void set_local_engine_state(Breaker& breaker, LocalEngineState state) {
    auto& cell = BreakerAccess::local(breaker);
    const LocalEnginePhase phase = state.phase;
    {
        std::lock_guard lock(cell.mutex);
        cell.state = std::move(state);
        cell.phase.store(phase, std::memory_order_release);
    }
    if (phase == LocalEnginePhase::serving) record_destination_success(breaker, kLocalPlacementKey);
}

LocalEngineState local_engine_state(const Breaker& breaker) {
    auto& cell = BreakerAccess::local(breaker);
    std::lock_guard lock(cell.mutex);
    return cell.state;
}

LocalEnginePhase local_engine_phase(const Breaker& breaker) {
    return BreakerAccess::local(breaker).phase.load(std::memory_order_acquire);
}

std::vector<FailingSnapshotEntry> snapshot_failing_destinations(Breaker& breaker, Clock::Duration window,
                                                                Clock::Instant now) {
    const Clock::Duration twice =
        window > Clock::Duration::max() / 2 ? Clock::Duration::max() : window * 2;
    const Clock::Duration span_needed = std::max(window, Clock::Duration::zero());

    std::vector<FailingSnapshotEntry> failing;
    for (auto& shard : BreakerAccess::shards(breaker)) {
        std::lock_guard lock(shard.mutex);
        const std::size_t removed = std::erase_if(shard.entries, [&](const auto& item) {
            const auto& last = item.second.last_failure;
            return last && *last <= now && now - *last >= twice;
        });
        if (removed > 0) shard.rebuild_filters();
        for (const auto& [key, entry] : shard.entries) {
            if (!entry.first_failure || !entry.last_failure || !entry.destination || !entry.failure_class) continue;
            const Clock::Duration span = std::max(*entry.last_failure - *entry.first_failure, Clock::Duration::zero());
            if (span < span_needed) continue;
            failing.push_back({*entry.destination, entry.rule_id, *entry.first_failure, *entry.failure_class});
        }
    }
    std::ranges::stable_sort(failing, {}, &FailingSnapshotEntry::first_failure);
    if (failing.size() > kFailingSnapshotLimit) failing.resize(kFailingSnapshotLimit);
    return failing;
}

}  // namespace qelt_core::routing
