/*
 * Checks a pool that starts threads only when jobs arrive, stays within its limit and lets idle
 * threads end. The jobs report back through atomics or a Meeting, and the test thread polls with
 * wait_until, since threads come and go at times it cannot know. The last test sends work through
 * run_blocking and follows the result back to the thread that runs the io_context.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "foundation/blocking.hpp"
#include "foundation/blocking_pool.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qelt_core::BlockingPool;

namespace {

// Polls every 5 ms and returns false at the limit, so a broken pool fails the test and does not
// hang it. The steady clock keeps changes of the system time out of the wait.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Holds every job that arrives until `expected` jobs run at the same time.
struct Meeting {
    std::mutex mutex;
    std::condition_variable all_here;
    int present = 0;
    int most_present = 0;

    // The wait gives up the mutex, which lets the next job in to be counted. True means that
    // `expected` jobs arrived within 30 seconds; `present` never goes down, so whoever comes after
    // that passes at once.
    bool meet(int expected) {
        std::unique_lock lock(mutex);
        most_present = std::max(most_present, ++present);
        all_here.notify_all();
        return all_here.wait_for(lock, 30s, [&] { return present >= expected; });
    }
};

}  // namespace

TEST(BlockingPool, ThreadsStartWithJobsAndEndWhenIdle) {
    BlockingPool pool(3, 50ms);
    EXPECT_EQ(pool.threads(), 0u);

    Meeting meeting;
    std::atomic<int> met{0};
    // All three must be inside meet together. With only two threads the first job would wait for a
    // third that cannot start, time out with false and keep `met` below 3.
    for (int i = 0; i < 3; ++i) asio::post(pool.get_executor(), [&] { met += meeting.meet(3) ? 1 : 0; });
    ASSERT_TRUE(wait_until([&] { return met.load() == 3; })) << "three jobs never ran side by side";
    EXPECT_EQ(meeting.most_present, 3);
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; })) << "idle threads did not end";

    // Jobs beyond the limit wait for a thread instead of starting one.
    std::atomic<int> done{0};
    std::atomic<std::size_t> most_threads{0};
    for (int i = 0; i < 20; ++i) {
        asio::post(pool.get_executor(), [&] {
            most_threads = std::max(most_threads.load(), pool.threads());
            // Keeps each job busy for a moment, so that the 20 jobs pile up behind the three
            // threads.
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    }
    ASSERT_TRUE(wait_until([&] { return done.load() == 20; }));
    EXPECT_LE(most_threads.load(), 3u);
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; }));
}

TEST(BlockingPool, JoinRunsWhatWasGivenAndNothingAfter) {
    BlockingPool pool(1);
    std::atomic<int> ran{0};
    // With a single thread and 2 ms a job, most of these are still queued when join is called, and
    // join has to run them all before it returns.
    for (int i = 0; i < 5; ++i)
        asio::post(pool.get_executor(), [&] {
            std::this_thread::sleep_for(2ms);
            ++ran;
        });
    pool.join();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(pool.threads(), 0u);

    // The job holds a second reference to this object. A use count back at 1 shows that the job
    // was destroyed, not merely left unrun in a queue.
    auto dropped = std::make_shared<int>(0);
    asio::post(pool.get_executor(), [&ran, dropped] { ++ran; });
    EXPECT_EQ(dropped.use_count(), 1) << "a job given after the join is kept";
    EXPECT_EQ(ran.load(), 5);
}

TEST(BlockingPool, RunBlockingComesBackToTheCaller) {
    BlockingPool pool(2, 50ms);
    asio::io_context io;
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int value = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto job = qelt_core::run_blocking(pool.get_executor(), [&]() -> qelt_core::Result<int> {
                worker = std::this_thread::get_id();
                return 42;
            });
            auto result = co_await std::move(job);
            // Only this thread calls io.run(), so being on it again proves that the coroutine was
            // resumed through its own executor and not on the pool thread.
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // A failed job would give 0 here and be caught by the comparison with 42 below.
            value = result.value_or(0);
        },
        asio::detached);
    io.run();
    pool.join();  // the job's last touch of the caller's context may still be under way
    EXPECT_EQ(value, 42);
    EXPECT_NE(worker, caller);
}
