#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/clock.hpp"

namespace qelt_test {

// A clock that moves only when told. In automatic mode every sleep moves time forward by its
// own length and completes at once, which suits code that sleeps in sequence (a polling loop);
// in manual mode sleeps wait until the test calls advance(), which suits tasks that race a
// timer against other events.
class FakeClock final : public qelt_core::Clock {
public:
    enum class Mode { Manual, Automatic };

    explicit FakeClock(Mode mode = Mode::Manual);

    Instant now() const override;
    WallTime wall_now() const override;
    boost::asio::awaitable<bool> sleep_for(Duration duration) override;

    // Moves both clocks forward and completes every sleep that has come due.
    void advance(Duration duration);
    void set_wall(WallTime wall);
    // Moves the monotonic clock backwards, as a misbehaving clock source would.
    void rewind(Duration duration);

    std::size_t pending_sleeps() const;
    // Every sleep requested so far, in order.
    std::vector<Duration> sleeps() const;

private:
    struct Sleeper;

    Mode mode_;
    mutable std::mutex mutex_;
    Instant now_;
    WallTime wall_;
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
    std::vector<Duration> requested_;
};

}  // namespace qelt_test
