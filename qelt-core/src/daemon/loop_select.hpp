#pragma once

// The waiting machinery of the daemon's main loop. Every source that delivers items (signals,
// the bus inbox, the reconciler's events, local commands, detections, usage samples, log
// records) gets a pump task that takes one item at a time into a slot and wakes the loop; the
// loop looks at the slots and its timers in a random order each turn, takes one ready item and
// runs its handler. A pump takes the next item only after the loop took the last one, so a
// source's channel keeps its bound and a busy loop holds its producers back as the channel
// would.
//
// Everything here runs on the loop's strand: the slots need no lock.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/clock.hpp"

namespace qelt_core::daemon::loop {

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Wakes the loop. Notifications that come while the loop is busy fold into one.
class Wake {
public:
    explicit Wake(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

    void notify() { channel_.try_send(boost::system::error_code{}); }

    // Returns once notified (at once when a notification is pending).
    boost::asio::awaitable<void> wait() {
        (void)co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    Signal channel_;
};

// The one item a pump took from its source, until the loop takes it.
template <typename T>
class Slot {
public:
    explicit Slot(const boost::asio::any_io_executor& executor) : resume_(executor, 1) {}

    bool ready() const { return item_.has_value(); }
    const T& peek() const { return *item_; }
    bool ended() const { return ended_ && !item_; }

    // The item; lets the pump fetch the next one.
    T take() {
        T out = std::move(*item_);
        item_.reset();
        resume_.try_send(boost::system::error_code{});
        return out;
    }

    // The loop no longer wants items: the pump ends after its current wait.
    void stop() {
        stopped_ = true;
        resume_.try_send(boost::system::error_code{});
    }

    // The pump's side.
    bool stopped() const { return stopped_; }
    void put(T item) { item_.emplace(std::move(item)); }
    void end() { ended_ = true; }
    boost::asio::awaitable<void> wait_taken() {
        while (item_ && !stopped_) {
            (void)co_await resume_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

private:
    std::optional<T> item_;
    bool ended_ = false;
    bool stopped_ = false;
    Signal resume_;
};

// The pump of an asio channel whose signature is void(error_code, T), written once for both
// kinds below: `gather` makes the slot's item from the item received, and may take more from
// the channel that are already queued (setting `closed` when it meets the channel's end). The
// pump ends when the channel closes or the slot is stopped.
template <typename Channel, typename Item, typename Gather>
boost::asio::awaitable<void> pump_channel(std::shared_ptr<Channel> channel, std::shared_ptr<Slot<Item>> slot,
                                          std::shared_ptr<Wake> wake, Gather gather) {
    while (!slot->stopped()) {
        auto [ec, first] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec || slot->stopped()) break;
        bool closed = false;
        slot->put(gather(*channel, std::move(first), closed));
        wake->notify();
        if (closed) break;
        co_await slot->wait_taken();
    }
    slot->end();
    wake->notify();
}

template <typename Item, typename Channel, typename Gather>
std::shared_ptr<Slot<Item>> spawn_pump(const boost::asio::any_io_executor& executor, std::shared_ptr<Channel> channel,
                                       std::shared_ptr<Wake> wake, Gather gather) {
    auto slot = std::make_shared<Slot<Item>>(executor);
    if (!channel) {
        slot->end();
        return slot;
    }
    boost::asio::co_spawn(executor, pump_channel(std::move(channel), slot, std::move(wake), std::move(gather)),
                          boost::asio::detached);
    return slot;
}

// One item at a time.
template <typename T, typename Channel>
std::shared_ptr<Slot<T>> spawn_channel_pump(const boost::asio::any_io_executor& executor,
                                            std::shared_ptr<Channel> channel, std::shared_ptr<Wake> wake) {
    return spawn_pump<T>(executor, std::move(channel), std::move(wake), [](Channel&, T item, bool&) { return item; });
}

// For a channel whose items come in bursts, as the gateway's usage samples do (each event loop
// hands over a batch at a time): the first item is waited for, the rest already queued are taken
// with it, up to `most`, so a burst costs the loop one turn and the channel one wake-up rather
// than one of each per item. The channel's bound still holds the producers back: what the pump
// took waits in the slot until the loop takes it.
template <typename T, typename Channel>
std::shared_ptr<Slot<std::vector<T>>> spawn_channel_batch_pump(const boost::asio::any_io_executor& executor,
                                                               std::shared_ptr<Channel> channel,
                                                               std::shared_ptr<Wake> wake, std::size_t most) {
    auto take_queued = [most](Channel& queued, T first, bool& closed) {
        std::vector<T> batch;
        batch.push_back(std::move(first));
        while (batch.size() < most && queued.try_receive([&](boost::system::error_code item_ec, T item) {
            if (item_ec) closed = true;
            else batch.push_back(std::move(item));
        })) {
            if (closed) break;
        }
        return batch;
    };
    return spawn_pump<std::vector<T>>(executor, std::move(channel), std::move(wake), std::move(take_queued));
}

// A periodic timer judged by the loop itself: due once its instant has come.
struct PeriodicTick {
    Clock::Instant next_due{};
    Clock::Duration period{};

    bool due(Clock::Instant now) const { return now >= next_due; }
    // The tick was taken: the next comes one period later, or one period from now when the
    // loop fell that far behind (missed ticks are not made up).
    void taken(Clock::Instant now) {
        next_due += period;
        if (next_due <= now) next_due = now + period;
    }
};

// Sleeps on the clock until `deadline` and then wakes the loop, unless cancelled first.
class DeadlineWake {
public:
    DeadlineWake(std::shared_ptr<Clock> clock, std::shared_ptr<Wake> wake)
        : clock_(std::move(clock)), wake_(std::move(wake)) {}
    DeadlineWake(const DeadlineWake&) = delete;
    DeadlineWake& operator=(const DeadlineWake&) = delete;
    ~DeadlineWake() { cancel(); }

    // The loop arms before every wait, mostly for the deadline it armed last time: a sleep
    // still running for that very instant is kept rather than cancelled and started anew.
    void arm(const boost::asio::any_io_executor& executor, Clock::Instant deadline) {
        if (sleep_ && !sleep_->over && deadline == armed_for_) return;
        cancel();
        sleep_ = std::make_shared<Sleep>();
        armed_for_ = deadline;
        auto slot = sleep_->signal.slot();
        boost::asio::co_spawn(executor, sleep_until(clock_, deadline),
                              boost::asio::bind_cancellation_slot(slot, Notify{wake_, sleep_}));
    }

    void cancel() {
        if (sleep_ && !sleep_->over) sleep_->signal.emit(boost::asio::cancellation_type::terminal);
        sleep_.reset();
    }

private:
    // The wait is measured when the sleep begins, not when it was asked for, so that a clock
    // that moved in between is taken into account.
    static boost::asio::awaitable<bool> sleep_until(std::shared_ptr<Clock> clock, Clock::Instant deadline) {
        auto wait = deadline - clock->now();
        if (wait < Clock::Duration::zero()) wait = Clock::Duration::zero();
        auto sleeping = clock->sleep_for(wait);
        co_return co_await std::move(sleeping);
    }

    // One sleep: its signal lives until the sleep it cancels has completed.
    struct Sleep {
        boost::asio::cancellation_signal signal;
        bool over = false;  // completed (slept or cancelled); runs on the loop's strand
    };

    struct Notify {
        std::shared_ptr<Wake> wake;
        std::shared_ptr<Sleep> sleep;
        void operator()(std::exception_ptr, bool slept) const {
            sleep->over = true;
            if (slept) wake->notify();
        }
    };

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Wake> wake_;
    std::shared_ptr<Sleep> sleep_;
    Clock::Instant armed_for_{};
};

// The starting source of one turn: uniform over [0, count).
class TurnOrder {
public:
    explicit TurnOrder(std::size_t count) : count_(count), random_(std::random_device{}()) {}
    std::size_t start() { return std::uniform_int_distribution<std::size_t>(0, count_ - 1)(random_); }
    std::size_t count() const { return count_; }

private:
    std::size_t count_;
    std::minstd_rand random_;
};

}  // namespace qelt_core::daemon::loop
