#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error.hpp"

namespace qelt_core {

// Runs blocking work (file system, archives, hashing) on the executor of the blocking pool
// and resumes the awaiting coroutine on its own executor with the work's Result. Work that
// throws gives the Message kind with the exception's text, so no exception leaves here.
template <typename Fn>
    requires std::is_invocable_v<Fn&>
auto run_blocking(boost::asio::any_io_executor pool, Fn work) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    try {
        co_return co_await boost::asio::co_spawn(
            pool, [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
            boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(CoreError::message(std::string("blocking task failed: ") + e.what()));
    } catch (...) {
        co_return fail(CoreError::message("blocking task failed"));
    }
}

}  // namespace qelt_core
