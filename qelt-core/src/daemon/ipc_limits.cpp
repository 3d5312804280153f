#include "daemon/ipc_limits.hpp"

namespace qelt_core::daemon {

bool IpcLoad::reserve(std::size_t held, std::size_t bytes) {
    // Bytes below the free allowance cost nothing: a small request always gets through.
    const std::size_t after = held + bytes;
    if (after <= kIpcFreeBytesPerConnection) return true;
    const std::size_t counted = after - std::max(held, kIpcFreeBytesPerConnection);
    std::size_t current = buffered_bytes.load(std::memory_order_relaxed);
    do {
        if (current + counted > kIpcMaxBufferedBytes) return false;
    } while (!buffered_bytes.compare_exchange_weak(current, current + counted, std::memory_order_relaxed));
    return true;
}

void IpcLoad::release(std::size_t bytes) { buffered_bytes.fetch_sub(bytes, std::memory_order_relaxed); }

std::optional<AcceptTrouble::Line> AcceptTrouble::failed(Clock::time_point now) {
    if (!in_trouble_) {
        in_trouble_ = true;
        last_line_ = now;
        unreported_ = 0;
        return Line{true, 1};
    }
    ++unreported_;
    if (now - last_line_ < kSummaryPeriod) return std::nullopt;
    Line line{false, unreported_};
    last_line_ = now;
    unreported_ = 0;
    return line;
}

}  // namespace qelt_core::daemon
