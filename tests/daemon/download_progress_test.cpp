#include <gtest/gtest.h>

#include "daemon/reconciler_events.hpp"

namespace {

using namespace qelt_core;
using daemon::progress_to_publish;

TEST(DownloadProgress, PublishesEveryFivePercentAndTheEnd) {
    struct Step {
        std::uint64_t done;
        std::optional<int> published;
    };
    // 0, 3, 4, 5, 9, 10 % of a known total publish at 5 and 10 only; 97 % to 100 % publishes 100.
    const std::vector<Step> steps = {{0, {}},  {3, {}},  {4, {}},  {5, 5},   {9, {}},
                                     {10, 10}, {14, {}}, {97, 97}, {100, 100}, {100, {}}};
    std::uint8_t last = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.done);
        auto pct = progress_to_publish(step.done, 100, last);
        if (!step.published) {
            EXPECT_FALSE(pct);
            continue;
        }
        ASSERT_TRUE(pct);
        EXPECT_EQ(*pct, *step.published);
        last = *pct;
    }
}

TEST(DownloadProgress, NothingWithoutATotal) { EXPECT_FALSE(progress_to_publish(50, 0, 0)); }

TEST(DownloadProgress, RateIsSampledAtMostOnceASecondAndSmoothed) {
    daemon::ProgressEntry entry;
    const Clock::Instant start{std::chrono::hours(1)};
    entry.bytes_done = 1000;
    daemon::update_download_rate(entry, start);  // the first event only starts the sample
    EXPECT_EQ(entry.rate, 0.0);

    entry.bytes_done = 5000;
    daemon::update_download_rate(entry, start + std::chrono::milliseconds(500));
    EXPECT_EQ(entry.rate, 0.0);  // under a second: unchanged

    daemon::update_download_rate(entry, start + std::chrono::seconds(2));
    EXPECT_DOUBLE_EQ(entry.rate, 2000.0);  // the first sample replaces a zero rate

    entry.bytes_done = 15000;
    daemon::update_download_rate(entry, start + std::chrono::seconds(3));
    EXPECT_DOUBLE_EQ(entry.rate, 0.7 * 2000.0 + 0.3 * 10000.0);

    // A restarted download falls back: that interval samples a rate of 0.
    entry.bytes_done = 100;
    daemon::update_download_rate(entry, start + std::chrono::seconds(4));
    EXPECT_DOUBLE_EQ(entry.rate, 0.7 * (0.7 * 2000.0 + 0.3 * 10000.0));
}

}  // namespace
