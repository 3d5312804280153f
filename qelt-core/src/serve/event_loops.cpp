/*
 * Runs a fixed set of asio contexts, one thread each, from construction until stop(), and hands
 * out their executors by index.
 */
#include "serve/event_loops.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qelt_core::serve {

namespace asio = boost::asio;

struct EventLoops::Loop {
    // One thread runs it: asio then queues what the loop posts to itself without locking
    // or waking anyone.
    asio::io_context io{1};
    // Keeps run() from returning while nothing is queued.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;
};

std::size_t default_event_loop_count() {
    // hardware_concurrency() may give 0 when unknown, which becomes 1; 16 becomes 4.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

EventLoops::EventLoops(std::size_t count) {
    loops_.reserve(std::max<std::size_t>(count, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        auto loop = std::make_unique<Loop>();
        // The captured address stays valid as the pointer moves into loops_, since the Loop itself
        // stays put on the heap.
        loop->thread = std::thread([io = &loop->io] { io->run(); });
        loops_.push_back(std::move(loop));
    }
}

EventLoops::~EventLoops() { stop(); }

asio::any_io_executor EventLoops::executor(std::size_t index) const { return loops_.at(index)->io.get_executor(); }

void EventLoops::stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->io.stop();
    }
    // Joining starts once every loop is told to stop; joinable() lets the destructor call stop()
    // again.
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

}  // namespace qelt_core::serve
