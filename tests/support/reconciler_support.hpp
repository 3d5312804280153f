#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace reconciler_test {

// Runs `ctx` on the calling thread until `task` ends or `timeout` passes, for contexts that
// never run out of work (the reconciler waits on its queue forever). None on time-out.
template <typename T>
std::optional<T> await_for(boost::asio::io_context& ctx, boost::asio::awaitable<T> task,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Shared, so that a task still running after a time-out writes into live memory.
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr failure;
        bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    boost::asio::co_spawn(ctx, std::move(task), [outcome](std::exception_ptr e, T value) {
        outcome->failure = e;
        if (!e) outcome->value.emplace(std::move(value));
        outcome->done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(20));
    }
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(outcome->value);
}

// Lets the context work for a while (for things that must not happen).
inline void run_for(boost::asio::io_context& ctx, std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(5));
    }
}

}  // namespace reconciler_test
