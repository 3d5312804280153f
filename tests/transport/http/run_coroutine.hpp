#pragma once

#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

// Runs one test coroutine to its end on `io`, rethrowing what it threw.
inline void run_coroutine(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("test coroutine did not finish");
}
