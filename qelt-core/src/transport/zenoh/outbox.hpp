#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "transport/zenoh/batch.hpp"
#include "transport/zenoh/brief_lock.hpp"
#include "transport/zenoh/wire.hpp"

namespace qelt_core::transport::zenoh {

// What waits for the link, already in the batches it will be written in: a put is encoded
// once, straight into the batch being built, from whichever thread makes it; the link's
// writer takes every batch at once, leaving the other of two buffers that are kept for the
// session's life. Thread-safe.
//
// The writer is woken only when it has found the outbox empty: while it writes, what comes
// joins the next take, so a busy stream costs one wake-up per batch, not one per put.
class Outbox {
public:
    enum class Added {
        Queued,     // the writer found nothing last time and waits: it needs waking
        Joined,     // the writer is due anyway (woken already, or still writing)
        Full,       // as many puts wait as the capacity allows: dropped
        LinkDown,   // no link to send on: dropped
        Refused,    // the key did not pass its check: dropped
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
    // A put on `key`, which `check(std::string_view) -> bool` vets first. A publisher puts on
    // the same few keys over and over: the last few keys found good are remembered, and a
    // put on one of them is not checked anew.
    template <typename Check, typename Encode>
    Added put_on(std::string_view key, Check&& check, Encode&& encode) {
        std::lock_guard lock(mutex_);
        if (key.empty() || std::ranges::find(checked_keys_, key) == checked_keys_.end()) {
            if (!check(key)) return Added::Refused;
            checked_keys_[next_checked_].assign(key);  // its room is kept: no allocation once warm
            next_checked_ = (next_checked_ + 1) % checked_keys_.size();
        }
        return add_locked(encode, true);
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
    // Called by one writer at a time.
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
        return add_locked(encode, counted);
    }
    template <typename Encode>
    Added add_locked(Encode& encode, bool counted) {
        if (!open_) return Added::LinkDown;
        if (counted && puts_ >= capacity_) return Added::Full;
        const std::size_t old_end = waiting_.size();
        builder_.encode_network(encode);
        if (counted) ++puts_;
        claim_ahead(old_end);
        return woken();
    }
    static void claim_line(const std::uint8_t* line) {
#if defined(__x86_64__)
        // A prefetch for writing: asks for the line as its owner, not as one more reader.
        asm volatile("prefetchw %0" : : "m"(*line));
#else
        __builtin_prefetch(line, 1);
#endif
    }
    // The buffer's next lines were last read by the writer's core, in the write that sent
    // them: before this thread may store into one it must take it back, and the lock's
    // release waits for every store before it. Asking for them a few puts early, each line
    // once as the end of the buffer comes near it, lets that happen while this thread does
    // other work.
    void claim_ahead(std::size_t old_end) {
        constexpr std::size_t kLine = 64;
        constexpr std::size_t kAhead = 2048;
        const std::size_t end = std::min(waiting_.size() + kAhead, waiting_.capacity());
        for (std::size_t at = std::max(old_end + kAhead, waiting_.size()) & ~(kLine - 1); at < end; at += kLine) {
            claim_line(waiting_.data() + at);
        }
    }
    // Whether this addition is the one to wake the writer; the next one is not.
    Added woken() {
        const bool wake = writer_idle_;
        writer_idle_ = false;
        return wake ? Added::Queued : Added::Joined;
    }

    BriefLock mutex_;
    const std::size_t capacity_;
    bool open_ = false;
    std::size_t puts_ = 0;  // puts in `waiting_`
    // The writer found nothing at its last take and nobody has woken it since.
    bool writer_idle_ = true;
    // The keys of the last puts that passed their check; a slot not yet used is empty, and
    // so the empty key is always checked.
    std::array<std::string, 4> checked_keys_;
    std::size_t next_checked_ = 0;
    TxState tx_;
    wire::Bytes waiting_;
    BatchBuilder builder_{tx_, waiting_};
    // The largest take so far, up to kKeptRoom: the writer's own, on a line of its own, so
    // that the writer storing it does not take from the putting threads the line they use.
    alignas(64) std::size_t high_water_ = 0;
};

}  // namespace qelt_core::transport::zenoh
