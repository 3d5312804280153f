#include "reconciler/jobs.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qelt_core::reconciler {
namespace asio = boost::asio;

namespace detail {

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The one-shot slot: answered at most once; when the last copy of the slot goes away
// unanswered, the waiter is woken with "dropped".
struct ReplyState {
    std::shared_ptr<ReplyChannel> channel;
    std::atomic<bool> answered{false};
};

struct ReplyGuard {
    std::shared_ptr<ReplyState> state;
    ~ReplyGuard() {
        if (state && !state->answered.load()) state->channel->close();
    }
};

JobLink::~JobLink() { channel->close(); }

EventEnd::~EventEnd() { channel->close(); }

}  // namespace detail

void StopReply::send() const {
    if (!state_) return;
    if (state_->answered.exchange(true)) return;
    state_->channel->try_send(boost::system::error_code{});
}

std::pair<StopReply, std::shared_ptr<StopReply::Waiter>> StopReply::make(asio::any_io_executor executor) {
    auto state = std::make_shared<detail::ReplyState>();
    state->channel = std::make_shared<detail::ReplyChannel>(executor, 1);
    // Made in place: a temporary guard would close the channel as it goes.
    auto guard = std::make_shared<detail::ReplyGuard>();
    guard->state = state;
    // The slot copies share the guard (through the aliasing constructor, while pointing at
    // the state), so the waiter's own reference to the state does not keep the slot alive.
    StopReply reply;
    reply.state_ = std::shared_ptr<detail::ReplyState>(guard, guard->state.get());
    auto waiter = std::make_shared<Waiter>();
    waiter->state = std::move(state);
    return {std::move(reply), std::move(waiter)};
}

asio::awaitable<bool> StopReply::Waiter::wait() {
    auto [ec] = co_await state->channel->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<bool> JobSender::send(ReconcileJob job) const {
    auto channel = link_->channel;
    auto op = channel->async_send(boost::system::error_code{}, std::move(job), asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    co_return !ec;
}

bool JobSender::offer(ReconcileJob job) const {
    return link_->channel->try_send(boost::system::error_code{}, std::move(job));
}

void JobSender::submit_desired_state(const desired::DesiredState& desired) const {
    auto& slot = *link_->slot;
    bool wake = false;
    {
        std::lock_guard lock(slot.mutex);
        slot.latest = desired;
        if (!slot.wake_queued) wake = slot.wake_queued = true;
    }
    if (!wake) return;
    // A full channel needs no wake-up: the reconciler looks at the slot after every job.
    if (!link_->channel->try_send(boost::system::error_code{}, ReconcileJob(job::ApplyLatest{}))) {
        std::lock_guard lock(slot.mutex);
        slot.wake_queued = false;
    }
}

asio::awaitable<bool> JobSender::request_engine_stop() const {
    auto executor = co_await asio::this_coro::executor;
    auto [reply, waiter] = StopReply::make(executor);
    // Built first (the g++ 12 awaiting rule, foundation/blocking.hpp).
    ReconcileJob stop{job::Stop{std::move(reply)}};
    auto sending = send(std::move(stop));
    const bool queued = co_await std::move(sending);
    if (!queued) co_return false;
    co_return co_await waiter->wait();
}

asio::awaitable<std::optional<ReconcilerEvent>> EventReceiver::next() const {
    auto channel = end_->channel;
    auto [ec, event] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(event);
}

namespace {

// Feeds the overflow queue into the channel in order, waiting for room, until it is empty.
struct Pump {
    std::shared_ptr<detail::EventLink> link;

    asio::awaitable<void> operator()() {
        for (;;) {
            std::optional<ReconcilerEvent> next;
            {
                std::lock_guard lock(link->mutex);
                if (link->overflow.empty()) {
                    link->pumping = false;
                    co_return;
                }
                next = std::move(link->overflow.front());
                link->overflow.pop_front();
            }
            auto op = link->channel->async_send(boost::system::error_code{}, std::move(*next),
                                                asio::as_tuple(asio::use_awaitable));
            auto [ec] = co_await std::move(op);
            if (ec) {
                // The daemon is gone: whatever waits is discarded.
                std::lock_guard lock(link->mutex);
                link->overflow.clear();
                link->pumping = false;
                co_return;
            }
        }
    }
};

}  // namespace

void EventSender::send(ReconcilerEvent event) const {
    bool start_pump = false;
    {
        std::lock_guard lock(link_->mutex);
        // Straight into the channel only when nothing is waiting before it, so that the
        // daemon sees the outcomes in the order they were sent.
        if (!link_->pumping && link_->overflow.empty()) {
            if (!link_->channel->is_open()) return;
            if (link_->channel->try_send(boost::system::error_code{}, std::move(event))) return;
        }
        if (!link_->channel->is_open()) return;
        link_->overflow.push_back(std::move(event));
        if (!link_->pumping) start_pump = link_->pumping = true;
    }
    if (start_pump) asio::co_spawn(link_->executor, Pump{link_}, asio::detached);
}

void EventSender::offer(ReconcilerEvent event) const {
    link_->channel->try_send(boost::system::error_code{}, std::move(event));
}

std::pair<ReconcilerHandle, ReconcilerEnds> make_reconciler_channels(asio::any_io_executor executor) {
    auto jobs = std::make_shared<JobChannel>(executor, kJobChannelCapacity);
    auto events = std::make_shared<EventChannel>(executor, kEventChannelCapacity);
    auto slot = std::make_shared<detail::DesiredSlot>();

    auto job_link = std::make_shared<detail::JobLink>();
    job_link->channel = jobs;
    job_link->slot = slot;
    auto event_end = std::make_shared<detail::EventEnd>();
    event_end->channel = events;
    auto event_link = std::make_shared<detail::EventLink>();
    event_link->channel = events;
    event_link->executor = executor;

    ReconcilerHandle handle{JobSender(std::move(job_link)), EventReceiver(std::move(event_end))};
    ReconcilerEnds ends{std::move(jobs), std::move(slot), EventSender(std::move(event_link))};
    return {std::move(handle), std::move(ends)};
}

std::optional<desired::DesiredState> take_submitted_desired(detail::DesiredSlot& slot, bool from_wake) {
    std::lock_guard lock(slot.mutex);
    if (from_wake) {
        slot.wake_queued = false;
    } else if (slot.wake_queued) {
        return std::nullopt;
    }
    std::optional<desired::DesiredState> taken = std::move(slot.latest);
    slot.latest.reset();
    return taken;
}

void discard_jobs(JobChannel& channel) {
    // close() fails the waiting senders but keeps the buffered jobs; reset() destroys them and
    // reopens the channel, so it is closed once more.
    channel.close();
    channel.reset();
    channel.close();
}

void send_event(const EventSender& sender, ReconcilerEvent event) { sender.send(std::move(event)); }

asio::awaitable<void> forward_progress(std::string pipeline_id, std::uint64_t download_id,
                                       std::shared_ptr<artifacts::ProgressChannel> progress, EventSender events) {
    for (;;) {
        auto [ec, record] = co_await progress->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        events.offer(event::DownloadProgress{pipeline_id, record, download_id});
    }
}

}  // namespace qelt_core::reconciler
