/*
 * Runs agent requests one at a time by passing a single token through a channel of capacity one. A
 * request is first counted against the limit, then its wait and run together race the timeout.
 * Guards give back token and count on the way out.
 */
#include "serve/agent_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelt_core::serve {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Gives the turn back however the run ends, cancellation included.
template <typename Turn>
struct TurnGuard {
    std::shared_ptr<Turn> turn;
    ~TurnGuard() { turn->try_send(boost::system::error_code{}); }
};

struct QueuedGuard {
    std::shared_ptr<std::atomic<std::size_t>> queued;
    ~QueuedGuard() { queued->fetch_sub(1); }
};

}  // namespace

AgentQueue::AgentQueue(asio::any_io_executor executor, std::shared_ptr<AgentRunner> runner, std::shared_ptr<Clock> clock,
                       AgentQueueLimits limits)
    : runner_(std::move(runner)),
      clock_(std::move(clock)),
      limits_(limits),
      turn_(std::make_shared<Turn>(std::move(executor), 1)) {
    turn_->try_send(boost::system::error_code{});
}

asio::awaitable<Result<json::Value>> AgentQueue::run_in_turn(json::Value request) {
    auto [ec] = co_await turn_->async_receive(asio::as_tuple(asio::use_awaitable));
    // No token was received, so no guard may exist yet; returning one here could let two runs
    // overlap.
    if (ec) co_return fail(CoreError::cancelled());
    TurnGuard<Turn> guard{turn_};
    co_return co_await runner_->run(std::move(request));
}

asio::awaitable<std::variant<Result<json::Value>, AgentRefusal>> AgentQueue::run(json::Value request) {
    // One run in progress plus the waiting ones.
    if (queued_->fetch_add(1) >= limits_.max_waiting + 1) {
        // With max_waiting 16, earlier counts 0 to 16 are admitted; a request that finds 17 undoes
        // its own increment.
        queued_->fetch_sub(1);
        co_return AgentRefusal::Busy;
    }
    QueuedGuard counted{queued_};
    // The loser is cancelled and awaited first. A runner's error still counts as finished, index
    // 0; index 1 means the sleep ended first.
    auto raced = co_await (run_in_turn(std::move(request)) ||
                           clock_->sleep_for(std::chrono::duration_cast<Clock::Duration>(limits_.timeout)));
    if (raced.index() == 1) co_return AgentRefusal::TimedOut;
    co_return std::move(std::get<0>(raced));
}

}  // namespace qelt_core::serve
