/*
 * Checks what run_blocking promises a coroutine that hands work to a thread pool: the outcome
 * arrives as a Result on the caller's executor, and the work object is gone by then. In both tests
 * the main thread runs the io_context until the coroutine ends and then joins the pool, before the
 * locals captured by reference go away.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "foundation/blocking.hpp"

namespace asio = boost::asio;
using namespace qelt_core;

namespace {

// Work whose release takes a while, as closing a large archive or a file on a slow disk
// does; it notes in `alive` whether it still exists.
struct SlowToRelease {
    // Shared with the test, so the flag can still be read after the work is destroyed. It is null
    // in an object that was moved from.
    std::shared_ptr<std::atomic<bool>> alive;
    Result<int> operator()() { return 7; }
    SlowToRelease(std::shared_ptr<std::atomic<bool>> flag) : alive(std::move(flag)) { *alive = true; }
    // Declaring the move rules out copies, so exactly one object holds the flag however often the
    // work is passed on, and only that one clears it.
    SlowToRelease(SlowToRelease&& other) noexcept = default;
    ~SlowToRelease() {
        if (!alive) return;  // moved from
        // The flag is cleared after the pause, so a caller that resumed too early would almost
        // surely still read true.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        *alive = false;
    }
};

}  // namespace

TEST(RunBlocking, ResultsAndFailuresComeBackOnTheCallersExecutor) {
    asio::thread_pool pool(2);
    asio::io_context io;
    const auto caller = std::this_thread::get_id();
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto value = co_await run_blocking(pool.get_executor(), [] { return Result<int>(42); });
            EXPECT_EQ(std::this_thread::get_id(), caller);
            seen.push_back(value ? std::to_string(*value) : value.error().text());
            // An error the work returns comes through unchanged, as plain "no disk".
            const auto failed = co_await run_blocking(pool.get_executor(),
                                                      []() -> Result<int> { return fail(CoreError::message("no disk")); });
            seen.push_back(failed ? "ok" : failed.error().text());
            // An exception must not escape on the pool thread or in the coroutine. It becomes an
            // error made of "blocking task failed: " and the text of what().
            const auto thrown = co_await run_blocking(pool.get_executor(), []() -> Result<int> {
                throw std::runtime_error("bad block");
            });
            EXPECT_EQ(std::this_thread::get_id(), caller);
            seen.push_back(thrown ? "ok" : thrown.error().text());
        },
        asio::detached);
    io.run();
    pool.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"42", "no disk", "blocking task failed: bad block"}));
}

TEST(RunBlocking, TheWorkIsReleasedBeforeTheCallerGoesOn) {
    asio::thread_pool pool(1);
    asio::io_context io;
    auto alive = std::make_shared<std::atomic<bool>>(false);
    // Starts as false, so the test also fails if the coroutine never reaches the line that sets
    // it.
    bool released_first = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto value = co_await run_blocking(pool.get_executor(), SlowToRelease(alive));
            EXPECT_EQ(value, Result<int>(7));
            // Read directly after the co_await. If the release came after the result was
            // delivered, the 20 ms pause would still be running and `alive` would be true.
            released_first = !*alive;
        },
        asio::detached);
    io.run();
    pool.join();
    EXPECT_TRUE(released_first);
}
