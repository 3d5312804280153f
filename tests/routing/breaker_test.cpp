/*
 * Drives a circuit breaker that keeps a failure count per destination key. Three failures without
 * a success between them open an entry, 30 s later one caller may probe, and a success removes the
 * entry. Time comes from a fake clock or from instants passed in, so no test sleeps.
 * allow_destination is more than a query: once the cool-down is over, the call that returns true
 * uses up the probe, so the number and order of calls matter. Separately, the snapshot lists
 * destinations that have been failing for longer than a window and drops stale entries as it goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "routing/breaker.hpp"
#include "support/fake_clock.hpp"

namespace {

using namespace qelt_core;
using namespace qelt_core::routing;
using namespace std::chrono_literals;

// Default destination for recorded failures. It is what a snapshot reports, while the breaker
// finds its entry by the separate key string.
const KeyDestination cloud_key{"k1", "openai", "gpt-4o"};

// GoogleTest builds a new fixture for each test, so every test starts with an empty breaker and
// its own clock.
struct BreakerFixture : ::testing::Test {
    // Shared with the breaker, so advancing it here moves the breaker's time. It has to be
    // declared before the breaker, because members are initialised in declaration order.
    std::shared_ptr<qelt_test::FakeClock> clock = std::make_shared<qelt_test::FakeClock>();
    Breaker breaker{clock};
    const std::string key = "cloud-key";

    // Records a failure whose attempt started at the clock's current time, so the cool-down runs
    // from the moment of the call.
    void fail_now(std::string_view which, std::optional<Destination> destination = cloud_key,
                  FailureClass failure_class = FailureClass::Outage) {
        record_destination_failure(breaker, which, destination, std::string("r1"), failure_class, clock->now());
    }
};

TEST_F(BreakerFixture, ThirdFailureOpensForTheCoolDown) {
    fail_now(key);
    fail_now(key);
    EXPECT_TRUE(allow_destination(breaker, key));
    fail_now(key);
    EXPECT_FALSE(allow_destination(breaker, key));
    // One millisecond short of the 30 s cool-down.
    clock->advance(29999ms);
    EXPECT_FALSE(allow_destination(breaker, key));
    EXPECT_TRUE(allow_destination(breaker, "another-destination"));
}

TEST_F(BreakerFixture, HalfOpenLetsExactlyOneProbeThrough) {
    for (int i = 0; i < 3; ++i) fail_now(key);
    clock->advance(30s);
    EXPECT_TRUE(allow_destination(breaker, key));
    // The call above took the single probe, so this one is refused although no time has passed.
    EXPECT_FALSE(allow_destination(breaker, key));

    // The probe fails: refused for another cool-down from the failure.
    fail_now(key);
    // One failed probe is enough to open the entry again; it does not take three. 29 s + 1 s makes
    // the full 30 s since that failure.
    clock->advance(29s);
    EXPECT_FALSE(allow_destination(breaker, key));
    clock->advance(1s);
    EXPECT_TRUE(allow_destination(breaker, key));

    // The next probe succeeds: the entry is gone and every caller is allowed.
    record_destination_success(breaker, key);
    // Repeated calls tell a removed entry from a half-open one, which would refuse the second
    // call.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow_destination(breaker, key));
}

TEST_F(BreakerFixture, OneOfManyConcurrentCallersProbes) {
    for (int i = 0; i < 3; ++i) fail_now(key);
    clock->advance(30s);
    constexpr int kCallers = 8;
    std::atomic<int> allowed{0};
    // Holds the threads until all eight have arrived, so that their calls compete for the probe
    // instead of running one after another.
    std::barrier start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            start.arrive_and_wait();
            if (allow_destination(breaker, key)) ++allowed;
        });
    }
    // The threads use locals of this test by reference, so they must be joined before the count is
    // read and the locals go away.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(allowed.load(), 1);
}

TEST_F(BreakerFixture, SuccessResetsTheCount) {
    fail_now(key);
    fail_now(key);
    record_destination_success(breaker, key);
    fail_now(key);
    fail_now(key);
    // Four failures so far, but just two since the success; the next one is the third and opens
    // the entry.
    EXPECT_TRUE(allow_destination(breaker, key));
    fail_now(key);
    EXPECT_FALSE(allow_destination(breaker, key));
}

TEST_F(BreakerFixture, OpenUntilFollowsTheFailuresStartNotTheRecordingTime) {
    const Clock::Instant started = clock->now();
    // The failures are recorded at 20 s but carry a start of 0 s, so the entry is open until 30 s.
    // Counted from the recording it would stay closed to callers until 50 s.
    clock->advance(20s);
    for (int i = 0; i < 3; ++i)
        record_destination_failure(breaker, key, cloud_key, std::nullopt, FailureClass::Auth, started);
    clock->advance(10s);  // 30 s after the attempts began
    EXPECT_TRUE(allow_destination(breaker, key));
}

TEST_F(BreakerFixture, SnapshotWindowAndExpiry) {
    // Failing from 0 s to 170 s: never reported with a 180 s window.
    const std::string short_key = "short";
    const Clock::Instant start = clock->now();
    record_destination_failure(breaker, short_key, cloud_key, std::nullopt, FailureClass::Outage, start);
    record_destination_failure(breaker, short_key, cloud_key, std::nullopt, FailureClass::Outage, start + 170s);
    // Failing from 0 s to 200 s: reported until 560 s.
    record_destination_failure(breaker, key, cloud_key, "r1", FailureClass::Outage, start);
    record_destination_failure(breaker, key, cloud_key, "r1", FailureClass::Auth, start + 200s);

    struct Probe {
        Clock::Duration at;
        std::size_t reported;
    };
    // The instants have to ascend, because the snapshot removes expired entries: after the one at
    // 560 s, an earlier instant would find nothing. The entry expires 360 s after its latest
    // failure, 200 s + 360 s = 560 s.
    for (const Probe probe : {Probe{200s, 1}, Probe{339s, 1}, Probe{559s, 1}, Probe{560s, 0}}) {
        auto snapshot = snapshot_failing_destinations(breaker, 180s, start + probe.at);
        ASSERT_EQ(snapshot.size(), probe.reported) << std::chrono::duration<double>(probe.at).count();
        if (probe.reported == 0) continue;
        EXPECT_EQ(snapshot[0].destination, Destination(cloud_key));
        EXPECT_EQ(snapshot[0].rule_id, "r1");
        EXPECT_EQ(snapshot[0].first_failure, start);
        EXPECT_EQ(snapshot[0].failure_class, FailureClass::Auth);  // the latest failure's class
    }
    // The long-failing entry was removed at 560 s: a new failure starts a fresh count.
    record_destination_failure(breaker, key, cloud_key, "r1", FailureClass::Outage, start + 561s);
    record_destination_failure(breaker, key, cloud_key, "r1", FailureClass::Outage, start + 561s);
    // The clock has stood still until now, as the instants above were passed in. Had the old two
    // failures still counted, these would be the third and fourth and the entry would be open
    // until 591 s.
    clock->advance(561s);
    EXPECT_TRUE(allow_destination(breaker, key));
}

TEST_F(BreakerFixture, SnapshotKeepsTheEightOldest) {
    const Clock::Instant start = clock->now();
    for (int i = 0; i < 10; ++i) {
        const std::string which = "dest-" + std::to_string(i);
        const KeyDestination destination{which, "openai", "m"};
        // dest-9 failed first, dest-0 last.
        record_destination_failure(breaker, which, destination, std::nullopt, FailureClass::Outage,
                                   start + std::chrono::seconds(9 - i));
        record_destination_failure(breaker, which, destination, std::nullopt, FailureClass::Outage, start + 300s);
    }
    // All ten entries have failed for at least 291 s, well over the 180 s window, so the limit
    // alone decides who is left out.
    auto snapshot = snapshot_failing_destinations(breaker, 180s, start + 300s);
    ASSERT_EQ(snapshot.size(), kFailingSnapshotLimit);
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        // The order is oldest first: index 0 is dest-9 and index 7 is dest-2, while dest-1 and
        // dest-0 fall off the end.
        EXPECT_EQ(std::get<KeyDestination>(snapshot[i].destination).key_id, "dest-" + std::to_string(9 - i));
        if (i > 0) {
            EXPECT_LE(snapshot[i - 1].first_failure, snapshot[i].first_failure);
        }
    }
}

TEST_F(BreakerFixture, LegacyRouteFailuresOpenButAreNeverReported) {
    const Clock::Instant start = clock->now();
    for (auto at : {0s, 100s, 250s}) record_destination_failure(breaker, "local", std::nullopt, std::nullopt,
                                                                 FailureClass::Outage, start + at);
    clock->advance(250s);
    EXPECT_FALSE(allow_destination(breaker, "local"));
    // The failures span 250 s, more than the window, so it is the missing destination that keeps
    // this entry out.
    EXPECT_TRUE(snapshot_failing_destinations(breaker, 180s, clock->now()).empty());
    // Without a latest failure instant the entry is never expired by the snapshot.
    EXPECT_TRUE(snapshot_failing_destinations(breaker, 180s, clock->now() + 1h).empty());
    clock->advance(1h);
    EXPECT_TRUE(allow_destination(breaker, "local"));
    EXPECT_FALSE(allow_destination(breaker, "local"));  // still half-open: one probe per cool-down
    record_destination_success(breaker, "local");
    EXPECT_TRUE(allow_destination(breaker, "local"));
}

TEST_F(BreakerFixture, ManyKeysOpenAndCloseApart) {
    // Enough keys that several share a shard and a filter bit.
    for (int i = 0; i < 200; ++i)
        for (int f = 0; f < 3; ++f) fail_now("k" + std::to_string(i));
    for (int i = 0; i < 200; i += 2) record_destination_success(breaker, "k" + std::to_string(i));
    // The clock has not moved, so the odd keys are still cooling down, while the even ones were
    // cleared by their success.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(allow_destination(breaker, "k" + std::to_string(i)), i % 2 == 0) << i;
}

}  // namespace
