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
    // `into` becomes the buffer the next puts are built in: its room is made before the
    // lock is taken, so that a put never waits for an allocation, and never has to grow the
    // buffer a step at a time (copying and touching new pages) once traffic has shown how
    // much it needs. Only the writer takes, so the high water needs no lock.
    into.clear();
    release_if_large(into);
    if (into.capacity() < high_water_) into.reserve(high_water_);
    {
        std::lock_guard lock(mutex_);
        builder_.finish();
        if (waiting_.empty()) {
            writer_idle_ = true;
            return false;
        }
        writer_idle_ = false;
        std::swap(waiting_, into);
        puts_ = 0;
    }
    high_water_ = std::min(std::max(high_water_, into.size()), kKeptRoom);
    return true;
}

}  // namespace qelt_core::transport::zenoh
