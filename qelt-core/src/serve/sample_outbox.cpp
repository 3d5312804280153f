#include "serve/sample_outbox.hpp"

#include <boost/asio/post.hpp>

namespace qelt_core::serve {

SampleOutbox::SampleOutbox(boost::asio::any_io_executor loop, std::shared_ptr<ServeSampleChannel> channel)
    : channel_(std::move(channel)), hold_(std::move(loop)) {}

void SampleOutbox::offer(ServeSample sample) {
    pending_.push_back(std::move(sample));
    if (pending_.size() >= kBatch) return flush();
    if (hold_running_) return;
    // Not cancelled when a batch fills first: it then flushes what came after, a little early.
    hold_running_ = true;
    hold_.expires_after(kHold);
    hold_.async_wait([self = shared_from_this()](boost::system::error_code) {
        self->hold_running_ = false;
        self->flush();
    });
}

void SampleOutbox::flush() {
    if (pending_.empty()) return;
    // Offered from the receiving side's own executor: sent from here, the receiver, woken by
    // the first sample, would contend for the channel's lock with the sending of the rest.
    boost::asio::post(channel_->get_executor(), [channel = channel_, batch = std::move(pending_)]() mutable {
        for (auto& sample : batch) channel->try_send(boost::system::error_code{}, std::move(sample));
    });
    pending_ = {};
    pending_.reserve(kBatch);
}

}  // namespace qelt_core::serve
