/*
 * Checks a value channel in which a reader waits for changes and sees the newest value, along with
 * the fake clock its timer test relies on. Coroutines run on a single-threaded io_context, and
 * each poll lets them go as far as they can before the test sends, closes or moves time. That
 * makes the order of events exact without real waiting.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/watch.hpp"
#include "support/fake_clock.hpp"

using namespace boost::asio::experimental::awaitable_operators;
using qelt_core::WatchSender;

namespace {

// Runs a coroutine to its end. io.run() returns once no work is left, even if the body is still
// suspended or has thrown, so the flag is what shows that it finished. Capturing by reference is
// fine because the call blocks until then.
template <typename F>
void run(boost::asio::io_context& io, F&& body) {
    bool done = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        co_await body();
        done = true;
    }, boost::asio::detached);
    io.run();
    ASSERT_TRUE(done);
}

}  // namespace

TEST(Watch, ReaderSeesTheNewestValueAndThenTheClosing) {
    boost::asio::io_context io;
    WatchSender<int> sender(1);
    auto receiver = sender.subscribe();
    std::vector<int> seen;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        while (co_await receiver.changed()) seen.push_back(receiver.borrow());
    }, boost::asio::detached);
    // This lets the reader reach its first wait. The initial value 1 doesn't count as a change, so
    // it is absent from the result.
    io.poll();
    sender.send(2);
    sender.send(3);  // a reader that falls behind skips to the newest
    io.poll();
    sender.send(4);
    io.poll();
    // Closing makes changed() return false, which ends the reader's loop and lets io.run() return.
    sender.close();
    io.run();
    EXPECT_EQ(seen, (std::vector<int>{3, 4}));
}

TEST(Watch, SendIfChangedWakesOnlyOnADifferentValue) {
    WatchSender<int> sender(1);
    auto receiver = sender.subscribe();
    EXPECT_FALSE(sender.send_if_changed(1));
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_TRUE(sender.send_if_changed(2));
    EXPECT_TRUE(receiver.has_changed());
    // borrow_and_update also marks the value as seen, which is why has_changed turns false
    // afterwards.
    EXPECT_EQ(receiver.borrow_and_update(), 2);
    EXPECT_FALSE(receiver.has_changed());
}

TEST(Watch, DroppingTheSenderEndsWaitsButAnUnseenValueIsStillDelivered) {
    boost::asio::io_context io;
    auto sender = std::make_unique<WatchSender<int>>(1);
    auto receiver = sender->subscribe();
    sender->send(5);
    // The value 5 is still unseen when the sender goes, so the first wait reports it and the
    // second reports the end.
    sender.reset();
    run(io, [&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await receiver.changed());
        EXPECT_EQ(receiver.borrow(), 5);
        EXPECT_FALSE(co_await receiver.changed());
    });
}

TEST(Watch, ALostRaceAgainstATimerLeavesTheReaderUsable) {
    boost::asio::io_context io;
    qelt_test::FakeClock clock(qelt_test::FakeClock::Mode::Automatic);
    WatchSender<int> sender(0);
    auto receiver = sender.subscribe();
    run(io, [&]() -> boost::asio::awaitable<void> {
        // The operator cancels the side that loses, and index 0 is the left operand. The cancelled
        // wait must leave the receiver able to notice the 7 sent next.
        auto first = co_await (clock.sleep_for(std::chrono::seconds(5)) || receiver.changed());
        EXPECT_EQ(first.index(), 0u);
        sender.send(7);
        auto second = co_await (receiver.changed() || clock.sleep_for(std::chrono::seconds(5)));
        EXPECT_EQ(second.index(), 0u);
        EXPECT_EQ(receiver.borrow(), 7);
    });
}

TEST(FakeClock, ManualSleepsEndOnlyWhenTimeReachesThem) {
    boost::asio::io_context io;
    qelt_test::FakeClock clock;
    const auto start = clock.now();
    std::vector<int> order;
    // The longer sleep starts first, so the final order shows that deadlines decide and not the
    // order of starting.
    for (int seconds : {30, 10}) {
        boost::asio::co_spawn(io, [&, seconds]() -> boost::asio::awaitable<void> {
            co_await clock.sleep_for(std::chrono::seconds(seconds));
            order.push_back(seconds);
        }, boost::asio::detached);
    }
    io.poll();
    EXPECT_EQ(clock.pending_sleeps(), 2u);
    clock.advance(std::chrono::seconds(9));
    io.poll();
    EXPECT_TRUE(order.empty());
    clock.advance(std::chrono::seconds(1));
    io.poll();
    EXPECT_EQ(order, (std::vector<int>{10}));
    // 9 + 1 + 20 seconds reach exactly 30, the deadline of the remaining sleep.
    clock.advance(std::chrono::seconds(20));
    io.run();
    EXPECT_EQ(order, (std::vector<int>{10, 30}));
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(30));
}

TEST(Watch, CopiesThatComeAndGoLeaveNoRegistrationBehind) {
    WatchSender<int> sender(1);
    auto kept = sender.subscribe();
    for (int i = 0; i < 1000; ++i) {
        auto copy = kept;               // as a server copies its reader per connection
        auto assigned = sender.subscribe();
        assigned = copy;                // copy-assignment replaces an older registration
        auto moved = std::move(copy);
        moved = sender.subscribe();     // move-assignment too
    }
    // After 1000 rounds of copies, moves and assignments just `kept` is registered, so a
    // long-running sender doesn't gather dead readers.
    EXPECT_EQ(sender.registered_readers(), 1u);
    // The reader that stayed is still woken.
    sender.send(2);
    EXPECT_TRUE(kept.has_changed());
    EXPECT_EQ(kept.borrow_and_update(), 2);
}
