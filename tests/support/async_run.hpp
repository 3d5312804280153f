#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qelt_test {

// Runs one coroutine to its end on `ctx` (on the calling thread) and returns its value;
// an exception inside it is rethrown here.
template <typename T>
T run_to_end(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    ctx.restart();
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline void run_to_end(boost::asio::io_context& ctx, boost::asio::awaitable<void> task) {
    std::exception_ptr failure;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
    ctx.restart();
    ctx.run();
    if (failure) std::rethrow_exception(failure);
}

// Runs the coroutine that `body` makes to its end on `ctx`, keeping `body` (and so a lambda's
// captures) alive meanwhile; rethrows what it threw, and throws when it never finished.
inline void run_coroutine(boost::asio::io_context& ctx, std::function<boost::asio::awaitable<void>()> body) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    ctx.restart();
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("test coroutine did not finish");
}

// Runs the coroutine that `body` makes on a fresh io_context of its own until it ends (what it
// leaves running is dropped with the context), failing the test when it overruns `limit`.
inline void run_async(std::function<boost::asio::awaitable<void>()> body,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    boost::asio::io_context io;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        error = e;
        done = true;
        io.stop();
    });
    io.run_for(limit);
    ASSERT_TRUE(done) << "test body did not finish in time";
    if (error) std::rethrow_exception(error);
}

// Runs the context until the condition holds; false when it did not within the time.
template <typename Condition>
bool run_until(boost::asio::io_context& ctx, Condition condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ctx.restart();
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ctx.run_one_for(std::chrono::milliseconds(5));
        ctx.restart();
    }
    return true;
}

// Runs whatever is ready, briefly, to show that nothing more happens.
inline void settle(boost::asio::io_context& ctx, std::chrono::milliseconds span = std::chrono::milliseconds(50)) {
    ctx.restart();
    ctx.run_for(span);
    ctx.restart();
}

}  // namespace qelt_test
