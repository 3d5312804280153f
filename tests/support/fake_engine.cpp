/*
 * Simulates an engine without starting a process: its operations only read and change a
 * mutex-guarded State. Tests script outcomes and read the record through that State, while the
 * code under test drives the engine methods. apply() decides whether the engine counts as running,
 * and the health and exit queries answer from that flag. stop() can also wait for another engine's
 * State, which shows whether two stops overlap.
 */
#include "support/fake_engine.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "desired/records.hpp"

namespace qelt_test {

std::size_t FakeEngine::State::apply_count() const {
    std::lock_guard lock(mutex);
    return applies.size();
}

std::vector<std::vector<std::string>> FakeEngine::State::applied() const {
    std::lock_guard lock(mutex);
    return applies;
}

void FakeEngine::State::set_running(bool value) {
    std::lock_guard lock(mutex);
    running = value;
}

void FakeEngine::State::fail_next(std::string text) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(text));
}

FakeEngine::FakeEngine(std::string kind, std::vector<std::string> handled, std::shared_ptr<std::vector<std::string>> calls)
    : state_(std::make_shared<State>()) {
    state_->kind = std::move(kind);
    state_->handled = std::move(handled);
    state_->calls = std::move(calls);
}

bool FakeEngine::handles(std::string_view kind) const {
    return std::ranges::find(state_->handled, kind) != state_->handled.end();
}

boost::asio::awaitable<qelt_core::Status> FakeEngine::apply(const qelt_core::engines::ServedPipelines& pipelines,
                                                            const std::filesystem::path&,
                                                            qelt_core::transport::http::Client) {
    // The lock can span the whole body because nothing here suspends before co_return.
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ids;
    for (const auto& p : pipelines) ids.push_back(p.get().pipeline_id());
    // The attempt is recorded before its outcome is chosen, so failed applies count in
    // apply_count() too.
    state_->applies.push_back(ids);
    if (state_->calls) state_->calls->push_back(state_->kind + ":apply");
    std::optional<std::string> failure;
    // Queued failures go first, one per apply; fail_always matters only once the queue is empty.
    if (!state_->failures.empty()) {
        failure = state_->failures.front();
        state_->failures.pop_front();
    } else if (state_->fail_always) {
        failure = state_->fail_text;
    }
    if (failure) {
        state_->running = false;
        co_return qelt_core::fail(qelt_core::CoreError::message(*failure));
    }
    // Applying an empty set succeeds but leaves the engine not running.
    state_->running = !ids.empty();
    co_return qelt_core::Status{};
}

qelt_core::status::EngineHealth FakeEngine::health(const qelt_core::engines::ServedPipelines& pipelines) {
    std::lock_guard lock(state_->mutex);
    qelt_core::status::EngineHealth h;
    h.kind = state_->kind;
    h.running = state_->running;
    // The models come from the pipelines passed in, not from the last apply.
    for (const auto& p : pipelines) h.models.push_back(qelt_core::desired::pipeline_alias(p.get()));
    return h;
}

bool FakeEngine::is_running() {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

bool FakeEngine::is_healthy() {
    std::lock_guard lock(state_->mutex);
    return state_->running && state_->healthy;
}

std::optional<std::string> FakeEngine::last_exit() {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return std::nullopt;
    // This is also the answer before the first successful apply, since running starts out false.
    return state_->exit_text;
}

void FakeEngine::set_crash_loop(std::optional<std::string> detail) {
    std::lock_guard lock(state_->mutex);
    state_->crash_loop = std::move(detail);
}

bool FakeEngine::is_unavailable() {
    std::lock_guard lock(state_->mutex);
    return state_->unavailable;
}

boost::asio::awaitable<void> FakeEngine::stop() {
    std::shared_ptr<State> other;
    {
        // The scope releases the mutex before the waiting below, so it is not held across a
        // suspension and the other engine can read this stop count.
        std::lock_guard lock(state_->mutex);
        ++state_->stops;
        state_->running = false;
        if (state_->calls) state_->calls->push_back(state_->kind + ":stop");
        other = state_->stop_waits_for;
    }
    if (!other) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lock(other->mutex);
            // The count is never reset here, so a stop made before this one began also satisfies
            // the wait.
            if (other->stops > 0) co_return;
        }
        if (std::chrono::steady_clock::now() >= give_up) break;
        timer.expires_after(std::chrono::milliseconds(1));
        // Awaiting the timer instead of blocking lets the other stop run even on the same
        // single-threaded executor.
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Reached only when the 5 s ran out; the extra entry lets a test tell this from an overlapping
    // stop.
    std::lock_guard lock(state_->mutex);
    if (state_->calls) state_->calls->push_back(state_->kind + ":stop gave up");
}

}  // namespace qelt_test
