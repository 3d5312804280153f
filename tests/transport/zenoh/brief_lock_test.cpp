// The lock the outbox is guarded by, both while its holders let go at once and while one
// holds it long enough for the others to go to sleep.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/zenoh/brief_lock.hpp"

namespace {

using qelt_core::transport::zenoh::BriefLock;

TEST(ZenohBriefLock, ExcludesWhetherWaitersSpinOrSleep) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20'000;
    BriefLock lock;
    long counter = 0;  // plain on purpose: only the lock keeps the increments whole
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard guard(lock);
                const long seen = counter;
                // Now and then a holder stays far past the spinning, so that the others sleep
                // and must be woken by its release.
                if (t == 0 && i % 2'000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                counter = seen + 1;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_TRUE(lock.try_lock()) << "free once everyone has let go";
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

}  // namespace
