#pragma once

#include <atomic>
#include <cstdint>

namespace qelt_core::transport::zenoh {

// A lock for sections that last tens of nanoseconds (a copy into a buffer, a swap of two):
// a thread that finds it taken spins a little before it sleeps, since its holder is about to
// let go and going to sleep and being woken cost two system calls and a few microseconds,
// a hundred times the section. Not recursive; satisfies Lockable for std::lock_guard.
class BriefLock {
public:
    void lock() {
        for (int i = 0; i < kSpins; ++i) {
            if (try_lock()) return;
            relax();
        }
        // Taken for long (its holder was descheduled): sleep, saying so to whoever lets go.
        while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
            state_.wait(kContended, std::memory_order_relaxed);
        }
    }

    bool try_lock() {
        std::uint32_t expected = kFree;
        return state_.load(std::memory_order_relaxed) == kFree &&
               state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kContended = 2;  // held, and someone may sleep on it
    // A hundred pauses, under a microsecond to a few by processor: many times the sections
    // it guards, and short of what a sleep and a wake-up cost.
    static constexpr int kSpins = 100;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
    }

    std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace qelt_core::transport::zenoh
