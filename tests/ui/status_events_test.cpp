/*
 * Checks which status changes reach the window and the tray. StatusEventRule is tested alone, one
 * snapshot after another, because its answer depends on what it saw before. status_event_task is
 * then run on an io_context against a real watch channel, with a sink that records what it is
 * given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/watch.hpp"
#include "support/async_run.hpp"
#include "ui/status_events.hpp"

namespace {

using namespace quorvane::ui;
namespace st = qelt_core::status;

st::StatusSnapshot in_phase(st::AgentPhase phase) {
    st::StatusSnapshot s;
    s.phase = phase;
    return s;
}

TEST(StatusEventRule, SetupOpensOncePerEntryIntoThePhase) {
    // With the flag false the first NeedsSetup counts as an entry. The repeat does not, and
    // passing through Idle arms the rule again.
    StatusEventRule rule{.last_tray_key = {}, .setup_flag = false};  // started with a session
    EXPECT_TRUE(rule.next(in_phase(st::AgentPhase::NeedsSetup)).open_setup);
    EXPECT_FALSE(rule.next(in_phase(st::AgentPhase::NeedsSetup)).open_setup);
    EXPECT_FALSE(rule.next(in_phase(st::AgentPhase::Idle)).open_setup);
    EXPECT_TRUE(rule.next(in_phase(st::AgentPhase::NeedsSetup)).open_setup);

    // With the flag true the rule starts as if setup had already been opened, so the first
    // NeedsSetup stays quiet.
    StatusEventRule fresh{.last_tray_key = {}, .setup_flag = true};  // started without a session
    EXPECT_FALSE(fresh.next(in_phase(st::AgentPhase::NeedsSetup)).open_setup);
}

TEST(StatusEventRule, TrayRefreshesOnlyWhenItsKeyChanges) {
    StatusEventRule rule;
    auto s = in_phase(st::AgentPhase::Idle);
    EXPECT_TRUE(rule.next(s).refresh_tray);  // the first status always rebuilds
    s.serve_port = 9999;                      // not shown by the tray
    EXPECT_FALSE(rule.next(s).refresh_tray);
    s.transport_connected = true;
    EXPECT_TRUE(rule.next(s).refresh_tray);
}

TEST(StatusEventTask, CoalescesABurstAndDeliversTheNewest) {
    qelt_core::WatchSender<st::StatusSnapshot> sender(in_phase(st::AgentPhase::Idle));
    auto receiver = sender.subscribe();
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> refreshes = 0;
    StatusEventSink sink;
    sink.emit_status = [&](const std::string& json) {
        std::lock_guard lock(mutex);
        events.push_back(json);
    };
    sink.refresh_tray_menu = [&] { ++refreshes; };
    // Declared after everything the sink captures by reference, so it is destroyed first, along
    // with a task still suspended in it.
    boost::asio::io_context io;
    boost::asio::co_spawn(io, status_event_task(std::move(receiver), false, sink), [](std::exception_ptr) {});
    // A burst while the task is not running: only the newest snapshot can be seen.
    for (std::uint16_t port = 1; port <= 50; ++port) {
        auto s = in_phase(st::AgentPhase::Idle);
        s.serve_port = port;
        sender.send(s);
    }
    ASSERT_TRUE(qelt_test::run_until(io, [&] {
        std::lock_guard lock(mutex);
        return !events.empty();
    }));
    qelt_test::settle(io);
    {
        std::lock_guard lock(mutex);
        EXPECT_LT(events.size(), 50u);
        EXPECT_NE(events.back().find("\"serve_port\":50"), std::string::npos) << events.back();
    }
    // The fifty snapshots differ only in serve_port, which the tray key leaves out, so just the
    // first delivery refreshes.
    EXPECT_EQ(refreshes, 1);
    sender.close();
    // A context that ran out of work returns at once from a further run until it is restarted.
    io.restart();
    io.run_for(std::chrono::seconds(5));  // the task ends with the sender
    EXPECT_TRUE(io.stopped());
}

}  // namespace
