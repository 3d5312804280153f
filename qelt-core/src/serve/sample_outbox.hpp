#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "serve/serve_sample.hpp"

// The usage samples of one event loop on their way to the daemon's channel. Each sample is
// offered to the channel once, at the end of the loop turn in which its completion ended,
// together with the others of that turn, and dropped when the channel is full. The thread
// that receives them is then woken, and the channel's lock taken, once per turn of a busy
// loop rather than once per completion.
namespace qelt_core::serve {

class SampleOutbox : public std::enable_shared_from_this<SampleOutbox> {
public:
    // `loop` is run by one thread, the only one that offers.
    SampleOutbox(boost::asio::any_io_executor loop, std::shared_ptr<ServeSampleChannel> channel);
    SampleOutbox(const SampleOutbox&) = delete;
    SampleOutbox& operator=(const SampleOutbox&) = delete;

    void offer(ServeSample sample);

private:
    void flush();

    boost::asio::any_io_executor loop_;
    std::shared_ptr<ServeSampleChannel> channel_;
    std::vector<ServeSample> pending_;
    std::vector<ServeSample> sending_;  // kept for its room
    bool flush_posted_ = false;
};

}  // namespace qelt_core::serve
