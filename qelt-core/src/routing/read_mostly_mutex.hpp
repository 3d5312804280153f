#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// A reader-writer lock for state that every request reads and that changes only now and then
// (the router's policy and rule states). Readers mark themselves in one of several counters on
// cache lines of their own, picked by thread, so that concurrent readers never write to a shared
// line; a writer raises its flag, waits until every counter is zero and then works alone.
// Writers are rare and short, so waiting is done by yielding. Meets the SharedMutex
// requirements, so std::shared_lock and std::unique_lock work with it. A thread must release a
// shared hold on the thread that took it.
namespace qelt_core::routing {

class ReadMostlyMutex {
public:
    ReadMostlyMutex() = default;
    ReadMostlyMutex(const ReadMostlyMutex&) = delete;
    ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

private:
    static constexpr std::size_t kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> readers{0};
    };
    static std::size_t slot_of_this_thread();

    std::array<Slot, kSlots> slots_{};
    alignas(64) std::atomic<bool> writing_{false};
    std::mutex writers_;
};

}  // namespace qelt_core::routing
