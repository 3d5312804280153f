#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "transport/zenoh/backoff.hpp"

namespace {

using namespace std::chrono_literals;
using qelt_core::Clock;
using qelt_core::transport::zenoh::ReconnectBackoff;

const ReconnectBackoff::Steps kSteps{2s, 30s, 30s};

std::vector<Clock::Duration> waits_of(ReconnectBackoff& backoff, int count) {
    std::vector<Clock::Duration> out;
    for (int i = 0; i < count; ++i) out.push_back(backoff.next_wait());
    return out;
}

// The draw pinned to either end of each step shows the steps themselves: the top is the
// plain doubling to the cap, the bottom half of each step, the first one reaching down to 0.
TEST(ReconnectBackoff, WaitsLieWithinStepsThatDoubleToTheCap) {
    struct Case {
        double draw;
        std::vector<Clock::Duration> waits;
    };
    const Case cases[] = {
        {1.0, {2s, 4s, 8s, 16s, 30s, 30s, 30s}},
        {0.0, {0s, 2s, 4s, 8s, 15s, 15s, 15s}},
        {0.5, {1s, 3s, 6s, 12s, 22500ms, 22500ms, 22500ms}},
    };
    for (const auto& c : cases) {
        ReconnectBackoff backoff(kSteps, [&] { return c.draw; });
        EXPECT_EQ(waits_of(backoff, 7), c.waits) << "draw " << c.draw;
    }
}

TEST(ReconnectBackoff, DrawsOfManyAgentsSpreadOverEachStep) {
    std::vector<Clock::Duration> first, fifth;
    for (int agent = 0; agent < 500; ++agent) {
        ReconnectBackoff backoff(kSteps);
        const auto waits = waits_of(backoff, 5);
        first.push_back(waits[0]);
        fifth.push_back(waits[4]);
    }
    const auto [first_low, first_high] = std::minmax_element(first.begin(), first.end());
    EXPECT_GE(*first_low, 0s);
    EXPECT_LE(*first_high, 2s);
    // Lock-step would put every agent at one instant; here they cover most of the step.
    EXPECT_GE(*first_high - *first_low, 1500ms);
    EXPECT_GT(std::set<Clock::Duration>(first.begin(), first.end()).size(), 450u);
    const auto [fifth_low, fifth_high] = std::minmax_element(fifth.begin(), fifth.end());
    EXPECT_GE(*fifth_low, 15s);
    EXPECT_LE(*fifth_high, 30s);
    EXPECT_GE(*fifth_high - *fifth_low, 10s);
}

// A link that dies before it has been up for the stable time is one more failed attempt; one
// that stayed up starts the steps over.
TEST(ReconnectBackoff, OnlyALinkThatStayedUpStartsTheStepsOver) {
    struct Case {
        Clock::Duration up_for;
        Clock::Duration next_wait;
    };
    const Case cases[] = {{0s, 16s}, {29999ms, 16s}, {30s, 2s}, {10min, 2s}};
    for (const auto& c : cases) {
        ReconnectBackoff backoff(kSteps, [] { return 1.0; });
        (void)waits_of(backoff, 3);  // 2, 4, 8 s
        const Clock::Instant up{};
        backoff.link_up(up);
        backoff.link_down(up + c.up_for);
        EXPECT_EQ(backoff.next_wait(), c.next_wait) << "up for " << c.up_for.count();
    }
    ReconnectBackoff backoff(kSteps, [] { return 1.0; });
    (void)waits_of(backoff, 4);
    backoff.reset();
    EXPECT_EQ(backoff.next_wait(), 2s);
}

}  // namespace
