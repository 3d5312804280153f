#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/error.hpp"

namespace qelt_core {

namespace detail {

// The spawned task as a class of its own: g++ 12 destroys the captures of a coroutine
// lambda once too often, so the work object must not travel in one.
template <typename Fn>
struct BlockingTask {
    using R = std::invoke_result_t<Fn&>;
    Fn work;
    boost::asio::awaitable<R> operator()() {
        try {
            co_return work();
        } catch (const std::exception& e) {
            co_return fail(CoreError::message(std::string("blocking task failed: ") + e.what()));
        } catch (...) {
            co_return fail(CoreError::message("blocking task failed"));
        }
    }
};

}  // namespace detail

// Runs blocking work (file system, archives, hashing) on the executor of the blocking pool
// and resumes the awaiting coroutine on its own executor with the work's Result. Work that
// throws gives the Message kind with the exception's text, so no exception leaves here.
// A plain function, not a coroutine, so that the work object lives in the spawned task only.
template <typename Fn>
    requires std::is_invocable_v<Fn&>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(boost::asio::any_io_executor pool, Fn work) {
    return boost::asio::co_spawn(pool, detail::BlockingTask<Fn>{std::move(work)}, boost::asio::use_awaitable);
}

}  // namespace qelt_core
