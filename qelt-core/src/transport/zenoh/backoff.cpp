#include "transport/zenoh/backoff.hpp"

#include <algorithm>

namespace qelt_core::transport::zenoh {
namespace {

// The kernel's generator, not the cryptographic library's: spreading retries needs no secret,
// and an agent waiting for its set-up then never loads that library.
std::uint64_t generator_seed() {
    std::random_device device;
    const auto high = static_cast<std::uint64_t>(device());
    return (high << 32) ^ static_cast<std::uint64_t>(device()) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

ReconnectBackoff::ReconnectBackoff(Steps steps, Unit unit)
    : steps_(steps), unit_(std::move(unit)), generator_(unit_ ? 0 : generator_seed()) {
    if (steps_.first <= Duration::zero()) steps_.first = std::chrono::milliseconds(1);
    steps_.cap = std::max(steps_.cap, steps_.first);
}

ReconnectBackoff::Duration ReconnectBackoff::step() const {
    // Doubling stops at the cap, long before the shift could overflow.
    Duration step = steps_.first;
    for (std::uint32_t i = 0; i < attempts_ && step < steps_.cap; ++i) step *= 2;
    return std::min(step, steps_.cap);
}

ReconnectBackoff::Duration ReconnectBackoff::next_wait() {
    const Duration high = step();
    const Duration low = attempts_ == 0 ? Duration::zero() : high / 2;
    double u = unit_ ? unit_() : std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
    u = std::clamp(u, 0.0, 1.0);
    if (attempts_ < UINT32_MAX) ++attempts_;
    const auto spread = std::chrono::duration<double, Duration::period>(high - low) * u;
    return low + std::chrono::duration_cast<Duration>(spread);
}

void ReconnectBackoff::link_up(Clock::Instant now) { up_since_ = now; }

void ReconnectBackoff::link_down(Clock::Instant now) {
    if (up_since_ && now - *up_since_ >= steps_.stable) attempts_ = 0;
    up_since_.reset();
}

void ReconnectBackoff::reset() {
    attempts_ = 0;
    up_since_.reset();
}

}  // namespace qelt_core::transport::zenoh
