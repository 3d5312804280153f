#pragma once

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/error.hpp"

// The program's asynchronous runtimes: each operation of the entry (a probe, a client
// command, the headless agent) gets a multi-threaded io_context of its own that lives until
// the operation completes and is then dropped with whatever the operation left behind.
namespace quorvane {

// Threads for a runtime: the machine's processors, at least two, at most `most`.
inline unsigned runtime_threads(unsigned most) {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores == 0 ? 2u : cores, 2u, std::max(2u, most));
}

// Runs the task on a new runtime of `threads` threads and blocks until it completes. A runtime
// that can't be built is the Io kind; an exception escaping the task is the Message kind.
template <typename T>
qelt_core::Result<T> block_on(boost::asio::awaitable<T> task, unsigned threads) {
    try {
        boost::asio::io_context io(static_cast<int>(threads));
        std::optional<T> result;
        std::exception_ptr failure;
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) result.emplace(std::move(value));
            io.stop();  // whatever the task left running ends with the runtime
        });
        std::vector<std::thread> workers;
        try {
            for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
        } catch (const std::system_error& e) {
            io.stop();
            for (auto& worker : workers) worker.join();
            return qelt_core::fail(qelt_core::CoreError::io(e.code()));
        }
        io.run();
        for (auto& worker : workers) worker.join();
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                return qelt_core::fail(qelt_core::CoreError::message(std::string("internal error: ") + e.what()));
            } catch (...) {
                return qelt_core::fail(qelt_core::CoreError::message("internal error"));
            }
        }
        if (!result) return qelt_core::fail(qelt_core::CoreError::message("internal error: the task did not finish"));
        return std::move(*result);
    } catch (const std::system_error& e) {
        return qelt_core::fail(qelt_core::CoreError::io(e.code()));
    }
}

}  // namespace quorvane
