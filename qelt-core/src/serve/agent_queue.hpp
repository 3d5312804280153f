#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "foundation/clock.hpp"
#include "foundation/error.hpp"
#include "json/value.hpp"

// Agent runs of the local API, one at a time in arrival order. The queue in front of them is
// bounded and every run has a time limit, so that a stuck agent framework or a flood of
// requests cannot pile up waiting connections without end.
namespace qelt_core::serve {

// Whatever runs one agent request: the agent framework, or its fixed reply when none is set up.
class AgentRunner {
public:
    virtual ~AgentRunner() = default;
    virtual boost::asio::awaitable<Result<json::Value>> run(json::Value request) = 0;
};

struct AgentQueueLimits {
    std::size_t max_waiting = 16;  // runs waiting behind the one in progress
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};  // queueing and running together
};

enum class AgentRefusal {
    Busy,      // the queue is full: 503
    TimedOut,  // the time limit passed: 504
};

class AgentQueue {
public:
    AgentQueue(boost::asio::any_io_executor executor, std::shared_ptr<AgentRunner> runner,
               std::shared_ptr<Clock> clock, AgentQueueLimits limits = {});

    // The runner's result, or why the request was not run to its end. A run cut off by the
    // time limit is cancelled.
    boost::asio::awaitable<std::variant<Result<json::Value>, AgentRefusal>> run(json::Value request);

private:
    using Turn = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    boost::asio::awaitable<Result<json::Value>> run_in_turn(json::Value request);

    std::shared_ptr<AgentRunner> runner_;
    std::shared_ptr<Clock> clock_;
    AgentQueueLimits limits_;
    std::shared_ptr<Turn> turn_;  // holds one token while no run is in progress
    std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace qelt_core::serve
