/*
 * Signals cancellation once to the callbacks registered on a shared state. The mutex decides
 * whether a subscriber comes before or after the cancel: before, its callback is stored and run by
 * the cancelling thread; after, it runs at once in the subscribing thread.
 */
#include "transport/http/cancel.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace qelt_core::transport::http {

struct CancelHandle::State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancelHandle::CancelHandle() : state_(std::make_shared<State>()) {}

void CancelHandle::cancel() const {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        // Empties the shared map, so unsubscribing from now on no longer stops these callbacks.
        callbacks.swap(state_->callbacks);
    }
    // Outside the lock: a callback may unsubscribe or look at the handle.
    for (auto& [id, callback] : callbacks) callback();
}

bool CancelHandle::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

std::uint64_t CancelHandle::subscribe(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            const auto id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    // Ids start at 1, so unsubscribing 0 removes nothing.
    return 0;
}

void CancelHandle::unsubscribe(std::uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id);
}

}  // namespace qelt_core::transport::http
