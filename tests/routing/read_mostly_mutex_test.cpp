#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "routing/read_mostly_mutex.hpp"

namespace {

using qelt_core::routing::ReadMostlyMutex;

// Writers keep two counters equal under the lock; a reader that ever saw them apart, or a lost
// increment, means a reader or a second writer got in while a writer worked.
TEST(ReadMostlyMutex, WritersExcludeEveryoneReadersShare) {
    ReadMostlyMutex mutex;
    long first = 0;
    long second = 0;
    std::atomic<int> torn{0};
    std::atomic<bool> stop{false};
    constexpr int kWriters = 3;
    constexpr int kWrites = 500;

    std::vector<std::thread> readers;
    for (int r = 0; r < 17; ++r) {  // more readers than counter slots
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                std::shared_lock lock(mutex);
                if (first != second) ++torn;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < kWrites; ++i) {
                std::unique_lock lock(mutex);
                ++first;
                std::this_thread::yield();
                ++second;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, kWriters * kWrites);
    EXPECT_EQ(second, kWriters * kWrites);
}

}  // namespace
