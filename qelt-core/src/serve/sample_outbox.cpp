#include "serve/sample_outbox.hpp"

#include <boost/asio/post.hpp>

namespace qelt_core::serve {

SampleOutbox::SampleOutbox(boost::asio::any_io_executor loop, std::shared_ptr<ServeSampleChannel> channel)
    : loop_(std::move(loop)), channel_(std::move(channel)) {}

void SampleOutbox::offer(ServeSample sample) {
    pending_.push_back(std::move(sample));
    if (flush_posted_) return;
    flush_posted_ = true;
    // Queued behind what the loop already has to run: the completions of this turn.
    boost::asio::post(loop_, [self = shared_from_this()] { self->flush(); });
}

void SampleOutbox::flush() {
    flush_posted_ = false;
    sending_.swap(pending_);
    for (auto& sample : sending_) channel_->try_send(boost::system::error_code{}, std::move(sample));
    sending_.clear();
}

}  // namespace qelt_core::serve
