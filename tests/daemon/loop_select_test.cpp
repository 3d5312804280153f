#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/loop_select.hpp"
#include "support/fake_clock.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qelt_core::daemon;

namespace {

// The loop's wake with a counter of how often it was woken, on a test-driven runtime.
struct Rig {
    asio::io_context io;
    std::shared_ptr<qelt_test::FakeClock> clock = std::make_shared<qelt_test::FakeClock>();
    std::shared_ptr<loop::Wake> wake = std::make_shared<loop::Wake>(io.get_executor());
    loop::DeadlineWake deadline{clock, wake};
    int wakes = 0;

    Rig() {
        asio::co_spawn(io, count(), asio::detached);
        io.poll();
    }
    ~Rig() {
        deadline.cancel();
        io.stop();
    }

    asio::awaitable<void> count() {
        for (;;) {
            co_await wake->wait();
            ++wakes;
        }
    }
    void arm_at(qelt_core::Clock::Instant due) {
        deadline.arm(io.get_executor(), due);
        io.poll();
    }
    void arm_in(qelt_core::Clock::Duration from_now) { arm_at(clock->now() + from_now); }
    void advance(qelt_core::Clock::Duration by) {
        clock->advance(by);
        io.poll();
    }
};

}  // namespace

// The loop arms before every wait, mostly for the deadline it armed the time before.
TEST(DeadlineWake, ArmingTheSameDeadlineAgainKeepsOneSleepThatWakesOnce) {
    Rig rig;
    const auto due = rig.clock->now() + 10s;
    rig.arm_at(due);
    rig.advance(4s);
    rig.arm_at(due);
    EXPECT_EQ(rig.clock->sleeps().size(), 1u);
    rig.advance(5s);
    EXPECT_EQ(rig.wakes, 0);
    rig.advance(1s);
    EXPECT_EQ(rig.wakes, 1);
    rig.advance(60s);
    EXPECT_EQ(rig.wakes, 1);
}

TEST(DeadlineWake, AMovedDeadlineWakesAtTheNewInstantOnly) {
    Rig rig;
    rig.arm_in(10s);
    rig.arm_in(3s);
    rig.advance(3s);
    EXPECT_EQ(rig.wakes, 1);
    // The sleep for the first deadline was given up: nothing more comes of it.
    rig.advance(10s);
    EXPECT_EQ(rig.wakes, 1);
    // And a later one, also after the first was cancelled.
    rig.arm_in(20s);
    rig.arm_in(30s);
    rig.advance(20s);
    EXPECT_EQ(rig.wakes, 1);
    rig.advance(10s);
    EXPECT_EQ(rig.wakes, 2);
}

// Once a sleep has ended, arming for the same instant (a clock that has not moved past it yet
// on a re-check, or the next period's tick at the same instant) starts a new one.
TEST(DeadlineWake, ASleepThatEndedIsStartedAgainForTheSameInstant) {
    Rig rig;
    const auto due = rig.clock->now() + 5s;
    rig.arm_at(due);
    rig.advance(5s);
    ASSERT_EQ(rig.wakes, 1);
    rig.arm_at(due);
    rig.advance(1s);
    EXPECT_EQ(rig.wakes, 2);
}

namespace {

using IntChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

std::vector<int> take_batch(loop::Slot<std::vector<int>>& slot, asio::io_context& io) {
    io.poll();
    if (!slot.ready()) return {};
    auto batch = slot.take();
    io.poll();
    return batch;
}

}  // namespace

// A burst already queued reaches the loop as one item, no larger than asked, in order; what
// comes after it, and the close of the channel, are seen on later turns.
TEST(ChannelBatchPump, TakesWhatIsQueuedWithTheFirstUpToItsMostAndEndsOnClose) {
    Rig rig;
    auto channel = std::make_shared<IntChannel>(rig.io.get_executor(), 16);
    auto slot = loop::spawn_channel_batch_pump<int>(rig.io.get_executor(), channel, rig.wake, 4);
    for (int i = 1; i <= 6; ++i) ASSERT_TRUE(channel->try_send(boost::system::error_code{}, i));

    EXPECT_EQ(take_batch(*slot, rig.io), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(take_batch(*slot, rig.io), (std::vector<int>{5, 6}));
    EXPECT_TRUE(take_batch(*slot, rig.io).empty());
    EXPECT_FALSE(slot->ended());

    ASSERT_TRUE(channel->try_send(boost::system::error_code{}, 7));
    EXPECT_EQ(take_batch(*slot, rig.io), (std::vector<int>{7}));
    channel->close();
    rig.io.poll();
    EXPECT_TRUE(slot->ended());
    EXPECT_GE(rig.wakes, 4);
}
