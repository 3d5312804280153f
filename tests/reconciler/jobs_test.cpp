/*
 * Exercises the channels joining a daemon's handle to the reconciler's ends, both on one
 * io_context. Jobs go from the handle to the ends and events come back. A submitted desired state
 * travels in a slot beside the job queue, with an ApplyLatest job as its wake-up. Coroutines
 * advance only while a test runs the context, so each test fixes the order of events by choosing
 * when to run it and when to take or drop messages.
 */
#include "reconciler/jobs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "support/async_run.hpp"

namespace {

namespace asio = boost::asio;
using namespace qelt_core::reconciler;
using qelt_core::desired::DesiredState;

// The interval serves as a tag: it tells one submitted state from another when the slot is read
// back.
DesiredState state_with_interval(std::uint64_t seconds) {
    DesiredState s;
    s.telemetry_interval_secs = seconds;
    return s;
}

std::vector<ReconcileJob> drain_jobs(JobChannel& channel) {
    std::vector<ReconcileJob> jobs;
    // The handler runs inside try_receive, which returns false once nothing is ready, so the loop
    // needs no body and never waits.
    while (channel.try_receive([&](boost::system::error_code, ReconcileJob job) { jobs.push_back(std::move(job)); })) {
    }
    return jobs;
}

std::vector<ReconcilerEvent> drain_events(EventChannel& channel) {
    std::vector<ReconcilerEvent> events;
    while (channel.try_receive(
        [&](boost::system::error_code, ReconcilerEvent event) { events.push_back(std::move(event)); })) {
    }
    return events;
}

// Both sides are optionals so that a test can destroy the handle midway and watch what the other
// side sees.
class ChannelsTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    std::optional<ReconcilerHandle> handle;
    std::optional<ReconcilerEnds> ends;
    void SetUp() override {
        auto [h, e] = make_reconciler_channels(ctx.get_executor());
        handle.emplace(std::move(h));
        ends.emplace(std::move(e));
    }
};

TEST_F(ChannelsTest, SubmissionsCoalesceIntoOneApplyOfTheNewest) {
    for (std::uint64_t i = 1; i <= 100; ++i) handle->jobs.submit_desired_state(state_with_interval(i));
    auto jobs = drain_jobs(*ends->jobs);
    ASSERT_EQ(jobs.size(), 1u);
    // The job carries no state. A hundred submissions leave one wake-up, and the state is read
    // from the slot, where the last one, 100, has replaced the rest.
    EXPECT_TRUE(std::holds_alternative<job::ApplyLatest>(jobs[0]));
    // Between jobs nothing is taken while the wake-up is queued: it is taken at the wake-up.
    auto taken = take_submitted_desired(*ends->slot, true);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->telemetry_interval_secs, 100u);
    // Taking empties the slot, so a second take finds nothing even at a wake-up.
    EXPECT_FALSE(take_submitted_desired(*ends->slot, true));
}

TEST_F(ChannelsTest, SubmissionToAFullQueueNeverWaitsAndIsTakenBetweenJobs) {
    for (std::size_t i = 0; i < kJobChannelCapacity; ++i) {
        ASSERT_TRUE(handle->jobs.offer(ReconcileJob(job::RepairCheck{})));
    }
    // The housekeeping repair check is dropped; a submission still goes through.
    EXPECT_FALSE(handle->jobs.offer(ReconcileJob(job::RepairCheck{})));
    handle->jobs.submit_desired_state(state_with_interval(7));
    // Exactly the capacity comes out: the submission found no room for a wake-up, and its state
    // exists only in the slot.
    EXPECT_EQ(drain_jobs(*ends->jobs).size(), kJobChannelCapacity);
    // With false, as between jobs, the state is still handed over, because no wake-up is queued
    // that would fetch it later.
    auto taken = take_submitted_desired(*ends->slot, false);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->telemetry_interval_secs, 7u);
}

TEST_F(ChannelsTest, WaitingSendCompletesOnceThereIsRoom) {
    for (std::size_t i = 0; i < kJobChannelCapacity; ++i) ASSERT_TRUE(handle->jobs.offer(ReconcileJob(job::RepairCheck{})));
    std::optional<bool> sent;
    asio::co_spawn(ctx, handle->jobs.send(ReconcileJob(job::Apply{{}, "x", "cid", std::nullopt})),
                   [&](std::exception_ptr, bool ok) { sent = ok; });
    ctx.run_for(std::chrono::milliseconds(20));
    // An empty optional means the send is still waiting; a send that had given up with false would
    // fail here too.
    EXPECT_FALSE(sent);
    ends->jobs->try_receive([](boost::system::error_code, ReconcileJob) {});
    // A context that ran out of work stays stopped, and a further run_for would return at once
    // without this restart.
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sent, true);
}

TEST_F(ChannelsTest, LastJobSenderGoneClosesTheQueue) {
    auto channel = ends->jobs;
    {
        // The copy keeps the queue open after the handle is gone; leaving this scope destroys the
        // last sender.
        JobSender copy = handle->jobs;
        handle.reset();
        EXPECT_TRUE(channel->is_open());
    }
    EXPECT_FALSE(channel->is_open());
}

TEST_F(ChannelsTest, ProgressIsDroppedWhenFullButOutcomesWaitInOrder) {
    const EventSender& events = ends->events;
    for (std::size_t i = 0; i < kEventChannelCapacity; ++i) {
        // The loop index goes into bytes_done, so that order and losses can be read off the
        // received events.
        events.offer(event::DownloadProgress{"p", {i, 100}, 1});
    }
    events.offer(event::DownloadProgress{"p", {999, 100}, 1});  // no room: lost
    for (int i = 0; i < 10; ++i) send_event(events, event::JobOutcome{std::to_string(i), "ok", std::nullopt, std::nullopt});
    // More progress while outcomes wait: still dropped, never ahead of them.
    events.offer(event::DownloadProgress{"p", {1000, 100}, 1});

    std::vector<ReconcilerEvent> seen;
    auto reader = [&]() -> asio::awaitable<void> {
        // The count ends the loop, since another next() on an empty open channel would wait.
        while (seen.size() < kEventChannelCapacity + 10) {
            auto next = co_await handle->events.next();
            if (!next) co_return;
            seen.push_back(std::move(*next));
        }
    };
    asio::co_spawn(ctx, reader(), asio::detached);
    ctx.run_for(std::chrono::milliseconds(200));
    // The two progress events offered while the channel was full, 999 and 1000, are missing; the
    // ten outcomes, which also found it full, all arrive.
    ASSERT_EQ(seen.size(), kEventChannelCapacity + 10);
    for (std::size_t i = 0; i < kEventChannelCapacity; ++i) {
        EXPECT_EQ(std::get<event::DownloadProgress>(seen[i]).progress.bytes_done, i);
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(std::get<event::JobOutcome>(seen[kEventChannelCapacity + i]).command_id, std::to_string(i));
    }
    EXPECT_TRUE(drain_events(*handle->events.channel()).empty());
}

TEST_F(ChannelsTest, EventsToAGoneDaemonAreDiscarded) {
    auto channel = handle->events.channel();
    handle.reset();
    EXPECT_FALSE(channel->is_open());
    // Three times the capacity, so the buffer alone could not absorb these events.
    for (std::size_t i = 0; i < 3 * kEventChannelCapacity; ++i) {
        send_event(ends->events, event::EngineReports{});
    }
    ctx.run_for(std::chrono::milliseconds(20));
}

TEST(StopReply, AnsweredOrDroppedUnanswered) {
    asio::io_context ctx;
    {
        auto [reply, waiter] = StopReply::make(ctx.get_executor());
        StopReply copy = reply;
        copy.send();
        reply.send();  // a second answer changes nothing
        EXPECT_TRUE(qelt_test::run_to_end(ctx, waiter->wait()));
    }
    {
        // The reply is moved, not copied, so the inner scope destroys its only holder and the wait
        // ends with false.
        auto [reply, waiter] = StopReply::make(ctx.get_executor());
        { StopReply dropped = std::move(reply); }
        EXPECT_FALSE(qelt_test::run_to_end(ctx, waiter->wait()));
    }
}

TEST_F(ChannelsTest, StopRequestLearnsTheAnswerOrThatTheReconcilerIsGone) {
    std::optional<bool> answered;
    asio::co_spawn(ctx, handle->jobs.request_engine_stop(), [&](std::exception_ptr, bool ok) { answered = ok; });
    // Lets the coroutine queue its stop job and suspend on the answer.
    ctx.run_for(std::chrono::milliseconds(10));
    auto jobs = drain_jobs(*ends->jobs);
    ASSERT_EQ(jobs.size(), 1u);
    std::get<job::Stop>(jobs[0]).reply.send();
    jobs.clear();
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered, true);

    // A stop job thrown away unanswered (the reconciler ended first) ends the wait at once.
    answered.reset();
    asio::co_spawn(ctx, handle->jobs.request_engine_stop(), [&](std::exception_ptr, bool ok) { answered = ok; });
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
    // This also leaves the queue closed, which the last case below relies on.
    discard_jobs(*ends->jobs);
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered, false);

    // And so does a closed queue.
    answered.reset();
    asio::co_spawn(ctx, handle->jobs.request_engine_stop(), [&](std::exception_ptr, bool ok) { answered = ok; });
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered, false);
}

TEST_F(ChannelsTest, ForwarderPassesOnEveryRecordBeforeTheEndMarker) {
    auto progress = std::make_shared<qelt_core::artifacts::ProgressChannel>(ctx.get_executor(), kProgressChannelCapacity);
    for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(progress->try_send(boost::system::error_code{}, qelt_core::artifacts::DownloadProgress{i, 5}));
    bool done = false;
    asio::co_spawn(ctx, forward_progress("pipe", 9, progress, ends->events), [&](std::exception_ptr) { done = true; });
    auto finish = [&]() -> asio::awaitable<void> {
        // The end marker is an eof error code queued behind the five records. With as_tuple, a
        // failure of the send itself comes back as a value instead of an exception.
        auto op = progress->async_send(asio::error::eof, qelt_core::artifacts::DownloadProgress{},
                                       asio::as_tuple(asio::use_awaitable));
        co_await std::move(op);
    };
    asio::co_spawn(ctx, finish(), asio::detached);
    ctx.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(done);
    auto events = drain_events(*handle->events.channel());
    // Five events, not six: the end marker finishes the forwarder without becoming an event.
    ASSERT_EQ(events.size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) {
        // Record {1, 5} comes out as {"pipe", {1, 5}, 9}: the forwarder adds its first two
        // arguments to each record.
        EXPECT_EQ(std::get<event::DownloadProgress>(events[i]),
                  (event::DownloadProgress{"pipe", {i + 1, 5}, 9}));
    }
}

}  // namespace
