#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelt_core {

// A single-value channel: one writer replaces the whole value, any number of readers copy
// the latest value and wait for the next replacement. Readers never see a half-written value
// and a reader that falls behind simply skips to the newest one. The channel closes when its
// sender goes away, which ends the readers' waits.
namespace watch_detail {

using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiter {
    std::unique_ptr<Wakeup> wakeup;  // made on the first wait, on the waiting executor
};

template <typename T>
struct Shared {
    std::mutex mutex;
    T value;
    // Raised under the mutex with every replacement; read without it by version().
    std::atomic<std::uint64_t> version{0};
    bool closed = false;
    std::vector<std::weak_ptr<Waiter>> waiters;

    explicit Shared(T initial) : value(std::move(initial)) {}

    // Called with the mutex held.
    void wake_all() {
        std::erase_if(waiters, [](const std::weak_ptr<Waiter>& weak) {
            auto waiter = weak.lock();
            if (!waiter) return true;
            if (waiter->wakeup) waiter->wakeup->try_send(boost::system::error_code{});
            return false;
        });
    }
};

}  // namespace watch_detail

template <typename T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : shared_(other.shared_), seen_(other.seen_) { enrol(); }
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            withdraw();
            shared_ = other.shared_;
            seen_ = other.seen_;
            enrol();
        }
        return *this;
    }
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            withdraw();
            shared_ = std::move(other.shared_);
            waiter_ = std::move(other.waiter_);
            seen_ = other.seen_;
        }
        return *this;
    }
    // Short-lived copies (one per control-socket connection) would otherwise leave their
    // registration behind until the value next changes, which may be never.
    ~WatchReceiver() { withdraw(); }

    // A copy of the current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    // A copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(shared_->mutex);
        seen_ = shared_->version;
        return shared_->value;
    }

    // The number of the current value: it grows by one with every replacement. Read without
    // the lock, so that readers on many threads asking whether the value changed do not take
    // its cache line from one another.
    std::uint64_t version() const { return shared_->version.load(std::memory_order_acquire); }

    // A copy of the current value with its number, taken together; does not mark it seen.
    std::pair<T, std::uint64_t> borrow_with_version() const {
        std::lock_guard lock(shared_->mutex);
        return {shared_->value, shared_->version};
    }

    bool has_changed() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->version != seen_;
    }

    bool is_closed() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->closed;
    }

    // Waits for a value this receiver has not seen yet and marks it seen: true. False when the
    // sender has gone and no unseen value is left. A cancelled wait answers false as well;
    // callers that race it against something else ignore the loser's answer.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            watch_detail::Wakeup* wakeup = nullptr;
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->version != seen_) {
                    seen_ = shared_->version;
                    co_return true;
                }
                if (shared_->closed) co_return false;
                if (!waiter_->wakeup) {
                    waiter_->wakeup = std::make_unique<watch_detail::Wakeup>(co_await boost::asio::this_coro::executor, 1);
                }
                wakeup = waiter_->wakeup.get();
            }
            auto [ec] = co_await wakeup->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return false;
        }
    }

private:
    template <typename U>
    friend class WatchSender;

    WatchReceiver(std::shared_ptr<watch_detail::Shared<T>> shared, std::uint64_t seen)
        : shared_(std::move(shared)), seen_(seen) {
        enrol();
    }

    void enrol() {
        waiter_ = std::make_shared<watch_detail::Waiter>();
        std::lock_guard lock(shared_->mutex);
        shared_->waiters.push_back(waiter_);
    }

    // Drops this reader's registration (and any others already gone) while holding the lock,
    // so that a wake-up in progress never sees a half-destroyed waiter.
    void withdraw() noexcept {
        if (!shared_ || !waiter_) return;
        std::lock_guard lock(shared_->mutex);
        waiter_.reset();
        std::erase_if(shared_->waiters, [](const std::weak_ptr<watch_detail::Waiter>& weak) { return weak.expired(); });
    }

    std::shared_ptr<watch_detail::Shared<T>> shared_;
    std::shared_ptr<watch_detail::Waiter> waiter_;
    std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
public:
    explicit WatchSender(T initial) : shared_(std::make_shared<watch_detail::Shared<T>>(std::move(initial))) {}
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value and wakes every reader, whether or not the value differs.
    void send(T value) {
        std::lock_guard lock(shared_->mutex);
        shared_->value = std::move(value);
        ++shared_->version;
        shared_->wake_all();
    }

    // Replaces the value only when it differs from the current one; answers whether it did.
    bool send_if_changed(T value) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->value == value) return false;
        shared_->value = std::move(value);
        ++shared_->version;
        shared_->wake_all();
        return true;
    }

    // Lets `update` change the value in place, under the lock readers copy it with; when it
    // answers true the change counts as a replacement (a new number, readers woken). For a
    // value that is dear to copy and mostly unchanged: a pass that changes nothing copies
    // nothing. `update` must not touch the watch itself.
    template <typename Update>
    bool modify(Update&& update) {
        std::lock_guard lock(shared_->mutex);
        if (!std::forward<Update>(update)(shared_->value)) return false;
        ++shared_->version;
        shared_->wake_all();
        return true;
    }

    T borrow() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    // A new reader that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::uint64_t version;
        {
            std::lock_guard lock(shared_->mutex);
            version = shared_->version;
        }
        return WatchReceiver<T>(shared_, version);
    }

    // How many readers are registered for wake-ups; a figure that must follow the live readers.
    std::size_t registered_readers() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->waiters.size();
    }

    void close() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return;
        shared_->closed = true;
        shared_->wake_all();
    }

private:
    std::shared_ptr<watch_detail::Shared<T>> shared_;
};

}  // namespace qelt_core
