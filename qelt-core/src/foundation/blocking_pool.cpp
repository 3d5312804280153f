#include "foundation/blocking_pool.hpp"

#include <system_error>
#include <thread>

namespace qelt_core {

BlockingPool::BlockingPool(std::size_t most_threads, std::chrono::steady_clock::duration idle_end)
    : state_(std::make_shared<State>()) {
    state_->most_threads = most_threads == 0 ? 1 : most_threads;
    state_->idle_end = idle_end;
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(const std::shared_ptr<State>& state, std::move_only_function<void()> job) {
    std::unique_lock lock(state->mutex);
    if (state->closed) return;  // the job is dropped outside the lock, as this returns
    state->jobs.push_back(std::move(job));
    // A free thread takes the job; without one a new thread does, up to the limit, else the
    // job waits for the first thread that finishes.
    if (state->jobs.size() <= state->idle || state->threads >= state->most_threads) {
        state->wake.notify_one();
        return;
    }
    ++state->threads;
    lock.unlock();
    try {
        std::thread(run, state).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the job waits for a running thread, or for the next job
        // to start one.
        lock.lock();
        --state->threads;
        state->ended.notify_all();
    }
}

void BlockingPool::run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->jobs.empty()) {
            auto job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // released before the lock is taken again, like the work it held
            lock.lock();
            continue;
        }
        if (state->closed) break;
        ++state->idle;
        const bool woken =
            state->wake.wait_for(lock, state->idle_end, [&] { return !state->jobs.empty() || state->closed; });
        --state->idle;
        if (!woken) break;
    }
    --state->threads;
    state->ended.notify_all();
}

void BlockingPool::join() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->wake.notify_all();
    state_->ended.wait(lock, [&] { return state_->threads == 0; });
    // Jobs that no thread took (none could be started) go with the pool, outside the lock.
    auto left = std::move(state_->jobs);
    lock.unlock();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

}  // namespace qelt_core
