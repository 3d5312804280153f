#include "routing/read_mostly_mutex.hpp"

#include <thread>

namespace qelt_core::routing {

std::size_t ReadMostlyMutex::slot_of_this_thread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
}

// The reader announces itself before it looks at the writer's flag and the writer raises its
// flag before it looks at the counters (both sequentially consistent), so at least one of them
// sees the other: a reader never proceeds while a writer works.
void ReadMostlyMutex::lock_shared() {
    Slot& slot = slots_[slot_of_this_thread()];
    for (;;) {
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (!writing_.load(std::memory_order_seq_cst)) return;
        slot.readers.fetch_sub(1, std::memory_order_release);
        while (writing_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
}

void ReadMostlyMutex::unlock_shared() {
    slots_[slot_of_this_thread()].readers.fetch_sub(1, std::memory_order_release);
}

void ReadMostlyMutex::lock() {
    writers_.lock();
    writing_.store(true, std::memory_order_seq_cst);
    for (auto& slot : slots_)
        while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void ReadMostlyMutex::unlock() {
    writing_.store(false, std::memory_order_release);
    writers_.unlock();
}

}  // namespace qelt_core::routing
