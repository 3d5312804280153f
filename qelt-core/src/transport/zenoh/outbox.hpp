#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include "transport/zenoh/batch.hpp"
#include "transport/zenoh/wire.hpp"

namespace qelt_core::transport::zenoh {

// What waits for the link, already in the batches it will be written in: a put is encoded
// once, straight into the batch being built, from whichever thread makes it; the link's
// writer takes every batch at once, leaving the other of two buffers that are kept for the
// session's life. Thread-safe.
class Outbox {
public:
    enum class Added {
        Queued,     // the first thing waiting: the writer needs waking
        Joined,     // behind others, which already woke the writer
        Full,       // as many puts wait as the capacity allows: dropped
        LinkDown,   // no link to send on: dropped
    };

    explicit Outbox(std::size_t capacity) : capacity_(capacity) {}

    // A new link with what it negotiated; anything left from the last one is dropped.
    void open(const TxState& tx);
    // The link is gone: what waits is dropped, and so is what comes until the next open().
    void shut();

    // A put: counts against the capacity. `encode(wire::Bytes&)` appends the message.
    template <typename Encode>
    Added put(Encode&& encode) {
        return add(std::forward<Encode>(encode), true);
    }
    // A declaration: never refused for room, the router must hear of it.
    template <typename Encode>
    Added declare(Encode&& encode) {
        return add(std::forward<Encode>(encode), false);
    }
    // A keep-alive, when nothing else waits (traffic proves we are alive as well).
    Added keep_alive();
    // CLOSE behind what waits; nothing more is taken after it.
    void close();

    // Moves every whole batch into `into` (its old content dropped); false when none waits.
    bool take(wire::Bytes& into);

    // A burst may leave a buffer far larger than the traffic needs; past this much room it
    // goes back to the system once written.
    static constexpr std::size_t kKeptRoom = 512 * 1024;
    static void release_if_large(wire::Bytes& buffer) {
        if (buffer.capacity() > kKeptRoom) wire::Bytes().swap(buffer);
    }

private:
    template <typename Encode>
    Added add(Encode&& encode, bool counted) {
        std::lock_guard lock(mutex_);
        if (!open_) return Added::LinkDown;
        if (counted && puts_ >= capacity_) return Added::Full;
        const bool first = waiting_.empty();
        builder_.encode_network(encode);
        if (counted) ++puts_;
        return first ? Added::Queued : Added::Joined;
    }

    std::mutex mutex_;
    const std::size_t capacity_;
    bool open_ = false;
    std::size_t puts_ = 0;  // puts in `waiting_`
    TxState tx_;
    wire::Bytes waiting_;
    BatchBuilder builder_{tx_, waiting_};
};

}  // namespace qelt_core::transport::zenoh
