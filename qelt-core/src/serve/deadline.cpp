#include "serve/deadline.hpp"

#include <algorithm>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace qelt_core::serve {

namespace asio = boost::asio;

namespace {

// Half the lateness deadline.hpp allows: a limit set just after one look is counted from the
// next, and noticed at most one look after it has passed.
constexpr std::chrono::milliseconds kFinestTick{5};
constexpr std::chrono::milliseconds kCoarsestTick{500};

}  // namespace

// The connections of one execution context and the timer that looks at their limits. The
// timer runs only while there are connections.
class DeadlineSweep : public std::enable_shared_from_this<DeadlineSweep> {
public:
    explicit DeadlineSweep(const asio::any_io_executor& executor) : timer_(executor) {}

    void add(ConnectionDeadline& deadline, std::chrono::milliseconds shortest) {
        deadline.next_ = first_;
        if (first_) first_->previous_ = &deadline;
        first_ = &deadline;
        tick_ = std::clamp(std::min(tick_, shortest / 8), kFinestTick, kCoarsestTick);
        if (!running_) start();
    }

    void remove(ConnectionDeadline& deadline) {
        if (deadline.previous_) deadline.previous_->next_ = deadline.next_;
        else first_ = deadline.next_;
        if (deadline.next_) deadline.next_->previous_ = deadline.previous_;
        deadline.previous_ = deadline.next_ = nullptr;
    }

private:
    void start() {
        running_ = true;
        timer_.expires_after(tick_);
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self) return;
            self->running_ = false;
            if (ec) return;
            self->sweep();
        });
    }

    void sweep() {
        const auto now = std::chrono::steady_clock::now();
        for (ConnectionDeadline* deadline = first_; deadline;) {
            ConnectionDeadline* next = deadline->next_;
            deadline->expire_if_due(now);
            deadline = next;
        }
        if (first_) start();
    }

    asio::steady_timer timer_;
    ConnectionDeadline* first_ = nullptr;
    std::chrono::milliseconds tick_ = kCoarsestTick;
    bool running_ = false;
};

namespace {

// Holds the sweep of one execution context for as long as the context lives.
class DeadlineSweepService : public asio::execution_context::service {
public:
    using key_type = DeadlineSweepService;
    static asio::execution_context::id id;

    explicit DeadlineSweepService(asio::execution_context& context) : asio::execution_context::service(context) {}

    std::shared_ptr<DeadlineSweep> sweep_for(const asio::any_io_executor& executor) {
        if (!sweep_) sweep_ = std::make_shared<DeadlineSweep>(executor);
        return sweep_;
    }

private:
    void shutdown() override { sweep_.reset(); }

    std::shared_ptr<DeadlineSweep> sweep_;
};

asio::execution_context::id DeadlineSweepService::id;

}  // namespace

ConnectionDeadline::ConnectionDeadline(asio::ip::tcp::socket& socket, std::chrono::milliseconds shortest)
    : socket_(socket) {
    auto& context = asio::query(socket.get_executor(), asio::execution::context);
    sweep_ = asio::use_service<DeadlineSweepService>(context).sweep_for(socket.get_executor());
    sweep_->add(*this, shortest);
}

ConnectionDeadline::~ConnectionDeadline() { sweep_->remove(*this); }

boost::system::error_code ConnectionDeadline::timed_out(const boost::system::error_code& ec) const {
    if (expired_ && ec) return boost::beast::error::timeout;
    return ec;
}

bool ConnectionDeadline::expire_if_due(Clock::time_point now) {
    if (expired_) return false;
    if (is_pending_) {
        // Set at or before this look: counted from it, the limit cannot end early.
        due_ = now + pending_;
        is_pending_ = false;
    }
    if (now < due_) return false;
    expired_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    return true;
}

}  // namespace qelt_core::serve
