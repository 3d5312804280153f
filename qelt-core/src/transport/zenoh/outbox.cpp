#include "transport/zenoh/outbox.hpp"

#include <algorithm>
#include <utility>

namespace qelt_core::transport::zenoh {

void Outbox::open(const TxState& tx) {
    std::lock_guard lock(mutex_);
    builder_.finish();
    waiting_.clear();
    puts_ = 0;
    tx_ = tx;
    open_ = true;
    // A new link's writer looks before it waits; waking it once more is harmless.
    writer_idle_ = true;
    // One maximal batch of room from the start, so that the first puts on a link do not
    // grow the buffer a step at a time.
    waiting_.reserve(std::size_t{tx.batch_size} + 2);
}

void Outbox::shut() {
    std::lock_guard lock(mutex_);
    builder_.finish();
    waiting_.clear();
    puts_ = 0;
    open_ = false;
}

Outbox::Added Outbox::keep_alive() {
    std::lock_guard lock(mutex_);
    if (!open_) return Added::LinkDown;
    if (!waiting_.empty()) return Added::Joined;
    builder_.add_keep_alive();
    return woken();
}

void Outbox::close() {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    builder_.add_close();
    open_ = false;
}

bool Outbox::take(wire::Bytes& into) {
    std::lock_guard lock(mutex_);
    builder_.finish();
    into.clear();
    if (waiting_.empty()) {
        writer_idle_ = true;
        return false;
    }
    writer_idle_ = false;
    release_if_large(into);
    // The builder keeps writing into `waiting_`, which now holds the room `into` had.
    std::swap(waiting_, into);
    puts_ = 0;
    // Both buffers are kept at the largest take so far (up to the kept room), so that a put
    // never grows one a step at a time, copying and touching new pages, once traffic has
    // shown how much it needs.
    high_water_ = std::min(std::max(high_water_, into.size()), kKeptRoom);
    if (waiting_.capacity() < high_water_) waiting_.reserve(high_water_);
    return true;
}

}  // namespace qelt_core::transport::zenoh
