#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/error.hpp"

// The g++ 12 awaiting rule, which every coroutine of the project follows and which other files
// refer to by this name: g++ 12 may destroy a temporary made inside a co_await expression twice
// when the coroutine resumes (a capturing lambda passed straight into an awaited call, an
// aggregate or a braced list built among the arguments or around the co_await). So an awaited
// operation is first built into a named local and then awaited with `co_await std::move(op)`,
// its arguments are built before it, and work with owning captures is held in a local or
// written as a class of its own.

namespace qelt_core {

namespace detail {

template <typename Fn>
std::invoke_result_t<Fn&> run_caught(Fn& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return fail(CoreError::message(std::string("blocking task failed: ") + e.what()));
    } catch (...) {
        return fail(CoreError::message("blocking task failed"));
    }
}

// The result on its way back, with the caller's hold on its own context: the hold ends on
// the caller's side, after the caller has its result.
template <typename Handler, typename R>
struct BlockingCompletion {
    Handler handler;
    R result;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> caller_work;
    void operator()() {
        auto keep = std::move(caller_work);
        std::move(handler)(std::move(result));
    }
};

// The job on the pool. It runs the work and releases it there, then hands the result over;
// after that it touches nothing of the caller's. (A coroutine spawned on the pool would
// release its frame, the work and the caller's hold after the caller went on, from the
// pool's thread: the caller's context could then be stopped by that late release or
// be gone under it.)
template <typename Fn, typename Handler>
struct BlockingJob {
    using R = std::invoke_result_t<Fn&>;
    std::optional<Fn> work;
    Handler handler;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> caller_work;

    void operator()() {
        std::optional<R> result;
        result.emplace(run_caught(*work));
        work.reset();
        auto caller = caller_work.get_executor();
        boost::asio::post(caller, BlockingCompletion<Handler, R>{std::move(handler), std::move(*result),
                                                                 std::move(caller_work)});
    }
};

struct InitiateBlocking {
    boost::asio::any_io_executor pool;
    template <typename Handler, typename Fn>
    void operator()(Handler handler, Fn work) const {
        auto caller_work = boost::asio::make_work_guard(handler);
        boost::asio::post(pool, BlockingJob<Fn, Handler>{std::optional<Fn>(std::move(work)), std::move(handler),
                                                         std::move(caller_work)});
    }
};

}  // namespace detail

// Runs blocking work (file system, archives, hashing) on the executor of the blocking pool
// and resumes the awaiting coroutine on its own executor with the work's Result. Work that
// throws gives the Message kind with the exception's text, so no exception leaves here. The
// work object is destroyed on the pool before the caller resumes.
// A plain function, not a coroutine, so that the work object travels in the job only.
template <typename Fn>
    requires std::is_invocable_v<Fn&>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(boost::asio::any_io_executor pool, Fn work) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::invoke_result_t<Fn&>)>(
        detail::InitiateBlocking{std::move(pool)}, boost::asio::use_awaitable, std::move(work));
}

}  // namespace qelt_core
