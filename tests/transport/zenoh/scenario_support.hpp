/*
 * Gives coroutine tests a way to fail early, to pause and to poll. eventually() runs its condition
 * on the calling coroutine and gives the thread back through sleep_ms() for 5 ms between tries, so
 * the work it waits for can go on in the same io_context. Its limit is real time, even in a test
 * whose session runs on a fake clock.
 */
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async_run.hpp"

// gtest's ASSERT_* returns from the function, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                           \
    do {                                               \
        if (!(cond)) {                                 \
            ADD_FAILURE() << "expected true: " #cond; \
            co_return;                                 \
        }                                              \
    } while (0)

namespace zenoh_test {

using qelt_test::run_async;

inline boost::asio::awaitable<void> sleep_ms(int ms) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Polls `condition` until it holds or `limit` passes, without blocking the io_context.
template <typename Condition>
boost::asio::awaitable<bool> eventually(Condition condition,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) co_return true;
        co_await sleep_ms(5);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    co_return condition();
}

}  // namespace zenoh_test
