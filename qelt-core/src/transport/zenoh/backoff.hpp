#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include "foundation/clock.hpp"

namespace qelt_core::transport::zenoh {

// The waits between attempts to reach a router: steps that double from the first to a cap,
// each wait drawn at random within its step, so that a fleet whose router came back at one
// instant does not come back to it in lock-step. A link proves the router well only by staying
// up: one that dies sooner counts as one more failed attempt, so a router that accepts and
// then breaks every link is tried ever more rarely, down to one attempt per cap.
class ReconnectBackoff {
public:
    using Duration = Clock::Duration;

    struct Steps {
        Duration first = std::chrono::seconds(2);
        Duration cap = std::chrono::seconds(30);
        // A link that stayed up this long starts the steps over when it ends.
        Duration stable = std::chrono::seconds(30);
    };

    // A number in [0, 1] for each wait; none: a generator of the back-off's own, seeded from
    // the kernel's random source.
    using Unit = std::function<double()>;

    ReconnectBackoff() : ReconnectBackoff(Steps{}) {}
    explicit ReconnectBackoff(Steps steps, Unit unit = nullptr);

    // The wait before the next attempt, moving one step up. The first wait after a fresh
    // start lies anywhere within the first step; each later one between half its step and the
    // whole of it.
    Duration next_wait();
    // The step the next wait is drawn within.
    Duration step() const;
    // Waits handed out since the steps last started over.
    std::uint32_t attempts() const { return attempts_; }

    // A link came up; a link ended (a link that had stayed up `stable` starts the steps over).
    void link_up(Clock::Instant now);
    void link_down(Clock::Instant now);
    // Starts the steps over at once.
    void reset();

private:
    Steps steps_;
    Unit unit_;
    std::mt19937_64 generator_;
    std::uint32_t attempts_ = 0;
    std::optional<Clock::Instant> up_since_;
};

}  // namespace qelt_core::transport::zenoh
