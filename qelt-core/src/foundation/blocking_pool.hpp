#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

// The agent's pool for blocking work (file system, archives, hashing), which starts its
// threads on demand: a job starts a thread when none is free, up to the pool's limit, and a
// thread that has had no job for the idle time ends. An agent with nothing to do keeps none;
// a fixed pool would keep its threads waiting for the life of the process. The idle time is
// shorter than the agent's five-second ticks, so that their short jobs leave no thread behind;
// a burst of jobs keeps its threads.
//
// Use: BlockingPool pool(4); run_blocking(pool.get_executor(), work); pool.join() at the end
// (the destructor joins too). Its executor is an Asio executor and fits any_io_executor.
namespace qelt_core {

class BlockingPool : public boost::asio::execution_context {
    struct State;

public:
    explicit BlockingPool(std::size_t most_threads,
                          std::chrono::steady_clock::duration idle_end = std::chrono::seconds(1));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    class executor_type {
    public:
        void execute(std::move_only_function<void()> job) const { post(state_, std::move(job)); }

        boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
        static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }
        executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

        bool operator==(const executor_type& other) const noexcept { return state_ == other.state_; }

    private:
        friend class BlockingPool;
        executor_type(BlockingPool* pool, std::shared_ptr<State> state) : pool_(pool), state_(std::move(state)) {}
        BlockingPool* pool_;
        std::shared_ptr<State> state_;
    };

    executor_type get_executor() noexcept { return executor_type(this, state_); }

    // Runs the jobs already given and those they give, then ends the threads. Like Asio's own
    // pool, a joined pool runs nothing more: a job given after the join is dropped unrun.
    void join();

    // The threads running now: a figure for tests and benchmarks.
    std::size_t threads() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;       // a job, or the end of the pool
        std::condition_variable ended;      // a thread ended
        std::deque<std::move_only_function<void()>> jobs;
        std::size_t most_threads;
        std::chrono::steady_clock::duration idle_end;
        std::size_t threads = 0;
        std::size_t idle = 0;
        bool closed = false;
    };

    static void post(const std::shared_ptr<State>& state, std::move_only_function<void()> job);
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace qelt_core
