#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "serve/serve_sample.hpp"

// The usage samples of one event loop on their way to the daemon's channel. Samples are held
// until a batch is full or the first of them has waited the hold time; the batch then goes to
// the channel's own executor, where each sample is offered to the channel once, in order, and
// dropped when the channel is full. The thread that receives them is woken once per batch
// rather than once per completion: on a busy gateway that wake-up, and the loop it preempts,
// cost more than the completion's own work. What the daemon makes of a sample (the serving
// metrics of its next tick, seconds apart, and a usage record on the bus) is at most the hold
// time later for it.
namespace qelt_core::serve {

class SampleOutbox : public std::enable_shared_from_this<SampleOutbox> {
public:
    static constexpr std::size_t kBatch = 16;
    static constexpr std::chrono::milliseconds kHold{20};

    // `loop` is run by one thread, the only one that offers.
    SampleOutbox(boost::asio::any_io_executor loop, std::shared_ptr<ServeSampleChannel> channel);
    SampleOutbox(const SampleOutbox&) = delete;
    SampleOutbox& operator=(const SampleOutbox&) = delete;

    void offer(ServeSample sample);

private:
    void flush();

    std::shared_ptr<ServeSampleChannel> channel_;
    boost::asio::steady_timer hold_;
    std::vector<ServeSample> pending_;
    bool hold_running_ = false;
};

}  // namespace qelt_core::serve
