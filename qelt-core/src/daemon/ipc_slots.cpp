/*
 * Keeps the silent connections in arrival order, so that a full socket can give up its oldest one.
 * The mutex guards the list alone; a slot's own fields belong to its connection's strand, so
 * eviction unlinks the slot here and posts the rest there.
 */
#include "daemon/ipc_slots.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace qelt_core::daemon {

SilentConnections::Handle SilentConnections::add(boost::asio::any_io_executor strand,
                                                 boost::asio::local::stream_protocol::socket& socket) {
    auto slot = std::make_shared<Slot>(Slot{std::move(strand), &socket, false, false});
    std::lock_guard lock(mutex_);
    waiting_.push_back(slot);
    return slot;
}

void SilentConnections::forget(const Handle& slot) {
    std::lock_guard lock(mutex_);
    const auto at = std::find(waiting_.begin(), waiting_.end(), slot);
    if (at != waiting_.end()) waiting_.erase(at);
}

void SilentConnections::spoke(const Handle& slot) {
    slot->spoke = true;
    forget(slot);
}

// The pointer is cleared before the slot is unlinked, so an eviction already posted finds no
// socket and returns.
void SilentConnections::ended(const Handle& slot) {
    slot->socket = nullptr;
    forget(slot);
}

bool SilentConnections::evict_oldest() {
    Handle oldest;
    {
        // Unlinked under the lock, so two evictions at once never pick the same slot.
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return false;
        oldest = std::move(waiting_.front());
        waiting_.pop_front();
    }
    // On the connection's own strand: a connection that spoke or ended meanwhile is left alone.
    boost::asio::post(oldest->strand, [oldest] {
        if (!oldest->socket || oldest->spoke) return;
        oldest->evicted = true;  // a task that has not read yet ends before its first read
        boost::system::error_code ignored;
        oldest->socket->cancel(ignored);
    });
    return true;
}

std::size_t SilentConnections::size() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace qelt_core::daemon
