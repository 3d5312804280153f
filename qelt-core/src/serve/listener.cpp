#include "serve/listener.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "foundation/log.hpp"
#include "system/heap.hpp"

namespace qelt_core::serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 1024;
// Closed connections, and a fall to a quarter of the most there were, before the heap is
// handed back: a trim walks the heap, which an ordinary ebb and flow of clients need not pay.
constexpr std::size_t kClosedBeforeTrim = 1024;
constexpr std::chrono::milliseconds kTrimDelay{500};

// Open connections in all and per remote address. Shared by the accept loop and the
// connection tasks, which run on other threads.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
public:
    ConnectionCount(const ServeLimits& limits, asio::any_io_executor listener)
        : limits_(limits), listener_(std::move(listener)) {}

    // Held by a connection task for as long as it runs.
    class Ticket final : public ConnectionLease {
    public:
        Ticket(std::shared_ptr<ConnectionCount> count, std::string address, bool per_client)
            : count_(std::move(count)), address_(std::move(address)), per_client_(per_client) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() override {
            if (count_) count_->release(address_, per_client_);
        }

    private:
        std::shared_ptr<ConnectionCount> count_;
        std::string address_;
        bool per_client_ = false;
    };

    std::unique_ptr<Ticket> admit(const std::string& address, bool loopback) {
        std::lock_guard lock(mutex_);
        if (total_ >= limits_.max_connections) return nullptr;
        if (!loopback) {
            auto& mine = per_client_[address];
            if (mine >= limits_.max_connections_per_client) {
                if (mine == 0) per_client_.erase(address);
                return nullptr;
            }
            ++mine;
        }
        ++total_;
        peak_ = std::max(peak_, total_);
        return std::make_unique<Ticket>(shared_from_this(), address, !loopback);
    }

private:
    void release(const std::string& address, bool per_client) {
        if (release_counted(address, per_client)) schedule_trim();
    }

    // True when so many connections have closed since the most there were that the memory
    // they held should go back to the system rather than wait in the heap for their like, and
    // no trim is on its way yet.
    bool release_counted(const std::string& address, bool per_client) {
        std::lock_guard lock(mutex_);
        --total_;
        if (per_client) {
            if (auto it = per_client_.find(address); it != per_client_.end() && --it->second == 0) per_client_.erase(it);
        }
        if (trim_scheduled_ || peak_ - total_ < kClosedBeforeTrim || total_ > peak_ / 4) return false;
        trim_scheduled_ = true;
        return true;
    }

    // The trim runs a moment later on the listener's thread: by then the rest of a closing
    // burst has let go of its memory too, and the loops that serve the connections still open
    // do not wait for the walk of the heap. At most one is on its way at a time.
    void schedule_trim() {
        asio::post(listener_, [self = shared_from_this()] {
            auto timer = std::make_shared<asio::steady_timer>(self->listener_, kTrimDelay);
            timer->async_wait([self, timer](boost::system::error_code ec) {
                if (ec) return;
                system::return_free_heap_memory();
                std::lock_guard lock(self->mutex_);
                self->peak_ = self->total_;
                self->trim_scheduled_ = false;
            });
        });
    }

    ServeLimits limits_;
    asio::any_io_executor listener_;
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::size_t peak_ = 0;  // the most open at once since the heap was last trimmed
    bool trim_scheduled_ = false;
    std::map<std::string, std::size_t> per_client_;
};

std::optional<tcp::acceptor> bind_on(const asio::any_io_executor& executor, const char* host, std::uint16_t port,
                                     boost::system::error_code& ec) {
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (ec) return std::nullopt;
    return acceptor;
}

asio::awaitable<void> sleep_for(std::optional<std::chrono::milliseconds> delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (delay) timer.expires_after(*delay);
    else timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer.async_wait(kTuple);
    (void)ec;
}

void admit(tcp::socket socket, RequestHandler handler, ConnectionCount& count,
           const std::shared_ptr<const ServeLimits>& limits) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    ClientPeer peer(remote.address().to_string());
    const bool loopback = peer.loopback;
    auto ticket = count.admit(peer.address, loopback);
    if (!ticket) {
        log::debug(kServeTarget, "connection refused over the limit", {log::field("peer", peer.address)});
        return;
    }
    // Every request of a loopback connection carries its two ends, for the check of which local
    // user holds the client's end.
    std::optional<ClientConnection> ends;
    if (loopback) ends = ClientConnection{remote, socket.local_endpoint(ec), std::nullopt};
    serve::start_connection(std::move(socket), std::move(peer), std::move(handler), limits, std::move(ticket),
                            std::move(ends));
}

// The memory of the hand-overs of accepted sockets to their loops, kept for the next ones. The
// accepting thread makes asio's record of every socket it accepts, which asio keeps for later
// sockets even once the connection has closed; a hand-over allocated from the heap between two
// such records would leave the memory of a burst of connections strewn with records for good,
// none of it able to go back to the system. Taken on the accepting thread, given back on the
// loops.
class HandOverSlots {
public:
    static constexpr std::size_t kSlotSize = 256;

    HandOverSlots() { free_.reserve(kKept); }
    ~HandOverSlots() {
        for (void* slot : free_) ::operator delete(slot);
    }
    HandOverSlots(const HandOverSlots&) = delete;
    HandOverSlots& operator=(const HandOverSlots&) = delete;

    void* take(std::size_t size) {
        if (size <= kSlotSize) {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                void* slot = free_.back();
                free_.pop_back();
                return slot;
            }
        }
        return ::operator new(std::max(size, kSlotSize));
    }

    void give(void* slot, std::size_t size) {
        if (size <= kSlotSize) {
            std::lock_guard lock(mutex_);
            if (free_.size() < kKept) {
                free_.push_back(slot);
                return;
            }
        }
        ::operator delete(slot);
    }

private:
    static constexpr std::size_t kKept = 256;
    std::mutex mutex_;
    std::vector<void*> free_;
};

template <typename T>
struct HandOverAllocator {
    using value_type = T;

    explicit HandOverAllocator(std::shared_ptr<HandOverSlots> slots_) : slots(std::move(slots_)) {}
    template <typename U>
    HandOverAllocator(const HandOverAllocator<U>& other) : slots(other.slots) {}

    T* allocate(std::size_t n) { return static_cast<T*>(slots->take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { slots->give(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const HandOverAllocator<U>& other) const {
        return slots == other.slots;
    }

    std::shared_ptr<HandOverSlots> slots;
};

// Runs `work` on `executor`'s loop. On an event loop of the gateway its memory comes from
// `slots`; a type-erased executor would allocate it from the heap, twice.
template <typename Work>
void hand_over(const asio::any_io_executor& executor, const std::shared_ptr<HandOverSlots>& slots, Work work) {
    if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
        asio::post(*loop, asio::bind_allocator(HandOverAllocator<void>(slots), std::move(work)));
    } else {
        asio::post(executor, std::move(work));
    }
}

enum class AcceptEnd { Rebind, Closed };

class AcceptLoop {
public:
    AcceptLoop(const ListenerConfig& config, WatchReceiver<bool>& lan_switch, HandlerFactory& make_handler,
               std::shared_ptr<ConnectionCount> count)
        : config_(config),
          limits_(std::make_shared<const ServeLimits>(config.limits)),
          lan_switch_(lan_switch),
          make_handler_(make_handler),
          count_(std::move(count)) {}

    // Serves `acceptor` until the switch takes another value, its publisher goes, or the
    // retry tick comes (a LAN bind to try again). The race against those is set up once per
    // bind, not once per accept: racing every accept cost some thirty short-lived allocations
    // on the accepting thread, strewn between the socket records asio keeps for later sockets,
    // so the heap those records pinned could not go back once the connections closed.
    asio::awaitable<AcceptEnd> run(tcp::acceptor& acceptor, bool peer_serving, std::optional<std::chrono::milliseconds> retry) {
        auto end = co_await (accept_all(acceptor) || until_end(peer_serving, retry));
        // Accepting itself ends first only when the listener is cancelled from outside.
        if (end.index() == 0) co_return AcceptEnd::Closed;
        co_return std::get<1>(end);
    }

private:
    asio::awaitable<void> accept_all(tcp::acceptor& acceptor) {
        for (;;) {
            ConnectionHome home = make_handler_();
            auto [ec, socket] = co_await acceptor.async_accept(home.executor, kTuple);
            if (ec == asio::error::operation_aborted) {
                // Cancelled: the race is over, or the listener is being stopped.
                co_return;
            }
            if (ec) {
                log::warn(kServeTarget, "accept failed; retrying", {log::field("error", ec.message())});
                co_await sleep_for(config_.limits.accept_retry);
                continue;
            }
            // The rest is done on the connection's own loop: what a connection holds for its
            // life is then allocated among the connection's other memory, which goes back to
            // the system once they close, rather than between the socket records the accepting
            // thread makes, which asio keeps for later sockets.
            hand_over(home.executor, slots_, [socket = std::move(socket), handler = std::move(home.handler),
                                              count = count_, limits = limits_]() mutable {
                // A copy made here, on the loop, not the one made by the accepting thread.
                const RequestHandler own_handler = handler;
                handler = nullptr;
                admit(std::move(socket), own_handler, *count, limits);
            });
        }
    }

    asio::awaitable<AcceptEnd> until_end(bool peer_serving, std::optional<std::chrono::milliseconds> retry) {
        std::optional<std::chrono::steady_clock::time_point> retry_at;
        if (retry) retry_at = std::chrono::steady_clock::now() + *retry;
        for (;;) {
            std::optional<std::chrono::milliseconds> until_retry;
            if (retry_at) {
                until_retry = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::max(*retry_at - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
            }
            auto event = co_await (lan_switch_.changed() || sleep_for(until_retry));
            if (event.index() == 1) co_return AcceptEnd::Rebind;
            if (!std::get<0>(event)) co_return AcceptEnd::Closed;
            if (lan_switch_.borrow() != peer_serving) co_return AcceptEnd::Rebind;
        }
    }

    const ListenerConfig& config_;
    std::shared_ptr<const ServeLimits> limits_;
    WatchReceiver<bool>& lan_switch_;
    HandlerFactory& make_handler_;
    std::shared_ptr<ConnectionCount> count_;
    std::shared_ptr<HandOverSlots> slots_ = std::make_shared<HandOverSlots>();
};

}  // namespace

asio::awaitable<Status> run_listener(ListenerConfig config, WatchReceiver<bool> lan_switch, WatchSender<bool> lan_state,
                                     HandlerFactory make_handler) {
    const auto executor = co_await asio::this_coro::executor;
    auto count = std::make_shared<ConnectionCount>(config.limits, executor);
    AcceptLoop loop(config, lan_switch, make_handler, count);
    bool first_bind = true;
    for (;;) {
        const bool peer_serving = lan_switch.borrow_and_update();
        std::optional<tcp::acceptor> acceptor;
        bool lan = false;
        boost::system::error_code ec;
        if (peer_serving) {
            acceptor = bind_on(executor, "0.0.0.0", config.port, ec);
            if (acceptor) {
                lan = !acceptor->local_endpoint().address().is_loopback();
            } else {
                log::warn(kServeTarget, "LAN bind failed; serving loopback and retrying",
                          {log::field("port", config.port), log::field("host", "0.0.0.0"),
                           log::field("error", ec.message())});
            }
        }
        if (!acceptor) acceptor = bind_on(executor, "127.0.0.1", config.port, ec);
        if (!acceptor) {
            if (first_bind) {
                if (ec == asio::error::address_in_use) {
                    co_return fail(CoreError::message(
                        fmt::format("serving port {} is already in use by another process", config.port)));
                }
                co_return fail(CoreError::message(fmt::format("cannot bind serving port {}: {}", config.port, ec.message())));
            }
            log::error(kServeTarget, "serving proxy bind failed; retrying",
                       {log::field("port", config.port), log::field("error", ec.message())});
            auto waited = co_await (sleep_for(config.limits.bind_retry) || lan_switch.changed());
            if (waited.index() == 1 && !std::get<1>(waited) && lan_switch.is_closed()) co_return Status{};
            continue;
        }
        first_bind = false;
        lan_state.send(lan);
        log::info(kServeTarget, "serving proxy bound",
                  {log::field("port", config.port), log::field("lan", lan), log::field("peer_serving", peer_serving)});
        std::optional<std::chrono::milliseconds> retry;
        if (peer_serving && !lan) retry = config.limits.lan_retry;
        const AcceptEnd end = co_await loop.run(*acceptor, peer_serving, retry);
        boost::system::error_code ignored;
        acceptor->close(ignored);
        if (end == AcceptEnd::Closed) co_return Status{};
    }
}

}  // namespace qelt_core::serve
