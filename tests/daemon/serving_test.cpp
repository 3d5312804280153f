/*
 * Checks three independent helpers of the serving side: the memory tier for a set of models, the
 * URL under which a device offers its models, and the warning about too many served models. Only
 * the warning keeps state, in a ServingWarnings object that belongs to one daemon.
 */
#include "daemon/serving.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace qelt_core::daemon;

// Written as a 64-bit value because products such as 64 * GiB do not fit in 32 bits.
constexpr std::uint64_t GiB = 1024ull * 1024ull * 1024ull;

// Tier 0 means that the models do not fit. Otherwise memory alone decides: below 16 GiB gives 1,
// from 16 GiB 2, from 32 GiB 3, with one byte less falling to the tier below.
TEST(MemoryFitTier, TierFromMemoryAndZeroWhenTheModelsDoNotFit) {
    struct Case {
        std::uint64_t memory;
        std::vector<ModelSizing> models;
        std::uint8_t tier;
    };
    // The last rows use sizes whose sums exceed 64 bits. In the final one, 1 plus the largest
    // value would wrap to 0 and the second model would bring the total to 2 bytes, which would
    // seem to fit, so sums must not wrap.
    const std::vector<Case> table = {
        {8 * GiB, {{2 * GiB, std::nullopt, std::nullopt}}, 1},
        {24 * GiB, {{6 * GiB, std::nullopt, 8192}, {6 * GiB, std::nullopt, 8192}}, 0},
        {16 * GiB, {}, 2},
        {32 * GiB, {}, 3},
        {32 * GiB - 1, {}, 2},
        {16 * GiB - 1, {}, 1},
        // An explicit context figure replaces the estimate.
        {12 * GiB, {{4 * GiB, 4 * GiB, 100000}}, 1},
        {12 * GiB, {{4 * GiB, 4 * GiB + 1, std::nullopt}}, 0},
        // A sum exactly at the budget still fits: 3 GiB memory gives a 2 GiB budget.
        {3 * GiB, {{GiB, GiB, std::nullopt}}, 1},
        {3 * GiB, {{GiB, GiB + 1, std::nullopt}}, 0},
        {64 * GiB, {{GiB, std::nullopt, std::numeric_limits<std::uint32_t>::max()}}, 0},
        {64 * GiB, {{std::numeric_limits<std::uint64_t>::max() / 2, std::nullopt, 4096}}, 0},
        {64 * GiB, {{1ull << 62, std::nullopt, 1u << 20}}, 0},
        {64 * GiB, {{1, std::numeric_limits<std::uint64_t>::max(), std::nullopt}, {1, 1, std::nullopt}}, 0},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(memory_fit_tier(table[i].models, table[i].memory), table[i].tier) << "case " << i;
    }
}

// A bare IPv6 address needs brackets to keep its colons apart from the port, but one that already
// has them must not get a second pair. Without a LAN binding there is no URL.
TEST(AdvertiseUrl, FromTheAdvertisedAddress) {
    qelt_test::EnvGuard env;
    ServingWarnings warnings;
    EXPECT_EQ(advertise_url(warnings, false, 8100), std::nullopt);
    env.set("QELT_SERVE_ADVERTISE", "fe80::1");
    EXPECT_EQ(advertise_url(warnings, true, 8100), "http://[fe80::1]:8100");
    env.set("QELT_SERVE_ADVERTISE", "10.0.0.5");
    EXPECT_EQ(advertise_url(warnings, true, 8100), "http://10.0.0.5:8100");
    env.set("QELT_SERVE_ADVERTISE", "[::1]");
    EXPECT_EQ(advertise_url(warnings, true, 9000), "http://[::1]:9000");
    env.set("QELT_SERVE_ADVERTISE", "box.lan");
    EXPECT_EQ(advertise_url(warnings, true, 9000), "http://box.lan:9000");
}

TEST(ServingWarnings, OvercommitIsLoggedOncePerDaemon) {
    ServingWarnings given;
    qelt_test::LogCapture logs;
    log_serving_overcommit(given, 3, 1);
    // The figures differ from the first call, yet nothing is logged: the object remembers that it
    // has warned, not what it warned about.
    log_serving_overcommit(given, 4, 0);
    const auto warnings = logs.events();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, kServingTarget);
    EXPECT_TRUE(warnings[0].message.starts_with("serving more models than fit resident"));
    EXPECT_EQ(warnings[0].field("serving"), "3");
    EXPECT_EQ(warnings[0].field("resident"), "1");
    // Another daemon warns for itself.
    ServingWarnings other;
    log_serving_overcommit(other, 3, 1);
    EXPECT_EQ(logs.events().size(), 2u);
}

}  // namespace
