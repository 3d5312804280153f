/*
 * Runs a whole daemon through its main loop against a test router, a test control service and a
 * clock moved by hand. A test prepares the session, options and replies, calls `start()`, then
 * injects commands or sends requests and looks at what comes out: puts at the router, status
 * snapshots, files and log lines. The daemon works concurrently with the test, so results are
 * awaited with `wait_until` instead of being read at once. Short real sleeps serve the opposite
 * purpose: they give an unwanted action time to show itself while the test clock stands still.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/metrics.hpp"
#include "daemon_harness.hpp"
#include "desired/store.hpp"
#include "foundation/paths.hpp"
#include "onboard/session_file.hpp"
#include "support/log_capture.hpp"
#include "update/boot_guard.hpp"
#include "support/file_text.hpp"

namespace {

using namespace daemon_test;
using namespace qelt_core;
namespace desired = qelt_core::desired;
namespace ipc = qelt_core::ipc;
namespace reconciler = qelt_core::reconciler;
namespace status = qelt_core::status;
namespace telemetry = qelt_core::telemetry;
namespace fs = std::filesystem;

// The directories come first because an ofstream does not create them. Existing content is
// replaced, and binary mode keeps the bytes as given.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A reconciler that answers every stage job with a staged version and every other job as a
// reconciler without engines would.
daemon::ReconcilerFactory staging_reconciler(std::string version) {
    // The version is captured by value, since the factory is called after this function has
    // returned.
    return [version](const boost::asio::any_io_executor& executor, daemon::ReconcilerInputs) {
        auto [handle, ends] = reconciler::make_reconciler_channels(executor);
        // The coroutine's lambda captures nothing and takes its state as parameters, which are
        // copied into the coroutine frame. Captures would live in the lambda object, a temporary
        // that is gone by the time the coroutine resumes.
        boost::asio::co_spawn(
            executor,
            [](std::shared_ptr<reconciler::JobChannel> jobs, reconciler::EventSender events,
               std::string staged) -> boost::asio::awaitable<void> {
                for (;;) {
                    // With as_tuple a closed channel arrives as an error code instead of an
                    // exception, and that ends the coroutine quietly.
                    auto [ec, job] = co_await jobs->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
                    if (ec) co_return;
                    if (auto* stop = std::get_if<reconciler::job::Stop>(&job)) stop->reply.send();
                    if (auto* stage = std::get_if<reconciler::job::StageUpdate>(&job)) {
                        // The outcome carries the id of the command that asked for the stage, so
                        // the result can be published under it: u1 leads to commands/u1/result.
                        reconciler::send_event(events, reconciler::event::UpdateStageOutcome{
                                                       stage->command_id, std::optional<std::string>(staged)});
                    }
                }
            }(ends.jobs, ends.events, version),
            boost::asio::detached);
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(handle);
    };
}

// Returns an empty sample without touching hardware. The counter is atomic because the daemon may
// sample on a thread other than the test's.
class CountingSampler final : public telemetry::DeviceSampler {
public:
    transport::MetricsSample sample_gpu_and_power() override {
        ++samples;
        return {};
    }
    std::atomic<int> samples{0};
};

// Matches by prefix, because the last segment of a metrics key is a number that can differ from
// put to put.
std::size_t metrics_puts(DaemonHarness& daemon) {
    std::size_t count = 0;
    for (const auto& put : daemon.router().puts()) {
        if (put.key.starts_with("ulmex/devices/dev-1/metrics/")) ++count;
    }
    return count;
}

TEST(MainLoop, StagedUpdateIsCommittedAfterTheOfflineAnnouncementAndTheMarkerRemoval) {
    DaemonHarness daemon;
    daemon.write_session();
    write_text(installed_executable_path(daemon.root()), "old agent");
    write_text(staged_executable_path(daemon.root()), "new agent");
    // Stands in for the real staging: the new binary is already in place above, and this
    // reconciler just reports it as version 2.1.0.
    daemon.options().reconciler = staging_reconciler("2.1.0");
    struct Seen {
        std::mutex mutex;
        bool called = false;
        bool marker_present = true;
        std::vector<std::string> lifecycle;
    };
    // Shared because the hook may outlive this variable: after a failed ASSERT it is destroyed
    // before the harness, whose daemon could still call the hook.
    auto seen = std::make_shared<Seen>();
    auto& router = daemon.router();
    const auto root = daemon.root();
    daemon.options().reexec = [seen, &router, root](const Root&) {
        std::lock_guard lock(seen->mutex);
        seen->called = true;
        // Looked up inside the hook, since the order is the point: the marker has to be gone at
        // the moment re-execution is asked for, not merely by the end of the test.
        seen->marker_present = fs::exists(running_marker_path(root));
        // The session is closed by now, so whatever it sent is on its way to the router.
        wait_until([&] {
            // Rebuilt on each round of the poll, so a retry does not add the same puts twice.
            seen->lifecycle.clear();
            for (const auto& put : router.puts()) {
                if (put.key == "ulmex/devices/dev-1/status") seen->lifecycle.push_back(text_of(put.payload));
            }
            return !seen->lifecycle.empty() && seen->lifecycle.back().find("offline") != std::string::npos;
        }, 2000ms);
        // A successful re-execution would replace the test process. Returning an error instead
        // lets the daemon end with it, and the test reads it back from `result()`.
        return CoreError::message("re-execution refused by the test");
    };
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));

    daemon.inject_command(R"({"id":"u1","type":"UPDATE_AGENT"})");
    auto result = daemon.wait_for_put("ulmex/devices/dev-1/commands/u1/result");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, R"({"status":"completed","output":"update to 2.1.0 staged; restarting to apply"})");
    ASSERT_TRUE(daemon.wait_for_end());
    ASSERT_FALSE(daemon.result());
    EXPECT_EQ(daemon.result().error().text(), "re-execution refused by the test");

    std::lock_guard lock(seen->mutex);
    EXPECT_TRUE(seen->called);
    EXPECT_FALSE(seen->marker_present);
    ASSERT_FALSE(seen->lifecycle.empty());
    EXPECT_EQ(seen->lifecycle.back(), R"({"status":"offline","agent_version":"2.0.0"})");
    // The commit swaps both files: the staged binary is now the installed one, and the former one
    // is kept as the previous binary.
    EXPECT_EQ(qelt_test::read_file(installed_executable_path(daemon.root())), "new agent");
    EXPECT_EQ(qelt_test::read_file(previous_binary_path(daemon.root())), "old agent");
}

TEST(MainLoop, ReloadToAnotherDeviceClearsTheDeploymentsAndReconnects) {
    DaemonHarness daemon;
    daemon.write_session("dev-1");
    // Written before the start, so the daemon comes up with one deployment that belongs to dev-1.
    write_text(desired_json_path(daemon.root()),
               R"({"pipelines":[{"kind":"language_model","pipeline_id":"p1","model_name":"a.gguf"}]})");
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));
    EXPECT_EQ(daemon.status().models.size(), 1u);

    // The same device again: nothing is cleared.
    ASSERT_TRUE(daemon.request(ipc::Request{ipc::request::Reload{}}));
    ASSERT_TRUE(wait_until([&] { return daemon.router().sessions() == 1 && daemon.status().transport_connected; }));
    EXPECT_EQ(daemon.status().models.size(), 1u);

    daemon.write_session("dev-2", "key-Other-2");
    daemon.clock().advance(daemon::kReloadMinGap);  // a reload right after another waits for this gap
    ASSERT_TRUE(daemon.request(ipc::Request{ipc::request::Reload{}}));
    ASSERT_TRUE(daemon.router().wait_for_subscriber("ulmex/devices/dev-2/commands/inbox", 5000ms));
    // Both conditions are checked on one snapshot, so the new device id and the empty model list
    // have to be true together.
    ASSERT_TRUE(wait_until([&] {
        auto snapshot = daemon.status();
        return snapshot.device && snapshot.device->device_id == "dev-2" && snapshot.models.empty();
    }));
    // The clearing must reach the disk as well, or p1 would still be in the stored state when it
    // is next loaded, now under dev-2.
    auto stored = desired::desired_state_load(daemon.root());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->pipelines.empty());
    auto online = daemon.wait_for_put("ulmex/devices/dev-2/status");
    ASSERT_TRUE(online);
    EXPECT_EQ(*online, R"({"status":"online","agent_version":"2.0.0"})");
}

TEST(MainLoop, ABurstOfReloadsConnectsToTheBusOnceASecondAndChecksForUpdatesOnce) {
    DaemonHarness daemon;
    daemon.write_session("dev-1");
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));
    ASSERT_TRUE(wait_until([&] { return daemon.status().transport_connected; }));
    const auto version_checks = [&] {
        std::size_t count = 0;
        // Each comparison yields 0 or 1, so the sum is the number of matching requests.
        for (const auto& request : daemon.control().requests()) count += request.path == "/devices/agent/latest-version";
        return count;
    };
    ASSERT_TRUE(wait_until([&] { return version_checks() == 1; }));
    // Read after the device is connected, so the start-up connection is already in the baseline
    // and later counts are relative to it.
    const auto connections = daemon.router().connections_accepted();

    // The first reload runs at once; the fifty after it, within the same second, wait.
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(daemon.request(ipc::Request{ipc::request::Reload{}}));
    ASSERT_TRUE(wait_until([&] { return daemon.router().connections_accepted() == connections + 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(daemon.router().connections_accepted(), connections + 1);

    // Once the second has passed they are taken as one reload.
    daemon.clock().advance(daemon::kReloadMinGap);
    ASSERT_TRUE(wait_until([&] { return daemon.router().connections_accepted() == connections + 2; }));
    ASSERT_TRUE(wait_until([&] { return daemon.status().transport_connected; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(daemon.router().connections_accepted(), connections + 2);
    // One check at start-up and at most one for each of the two reloads that ran make three. A
    // check per request would give over fifty.
    EXPECT_LE(version_checks(), 3u);
}

TEST(MainLoop, RefusedInboxSubscriptionLeavesTheDeviceDisconnectedAndRetriesWithBackOff) {
    // Constructed before the harness, so it is in place for start-up messages and is destroyed
    // after the daemon.
    qelt_test::LogCapture logs("warn");
    DaemonHarness daemon;
    auto session = daemon.write_session();
    // The endpoint stays good while the wildcard route gets the subscription refused. The router
    // therefore accepts connections, yet the device still counts as disconnected.
    session.routes.inbox = "fleet/*/inbox";
    ASSERT_TRUE(onboard::save_session(daemon.root(), session));
    daemon.start();
    ASSERT_TRUE(wait_until([&] { return !logs.with_message("command subscription failed").empty(); }));
    // The first refresh of the loop: the start-up has set the reconnect tick by now.
    ASSERT_TRUE(wait_until([&] { return daemon.status().phase == status::AgentPhase::Idle; }));
    EXPECT_FALSE(daemon.status().transport_connected);
    const auto attempts = daemon.router().connections_accepted();
    // The next attempt waits for the back-off on the loop's clock: none while it stands still,
    // one within the first step (2 s), at a random point of it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(daemon.router().connections_accepted(), attempts);
    daemon.clock().advance(2s);
    ASSERT_TRUE(wait_until([&] { return daemon.router().connections_accepted() > attempts; }));
    EXPECT_FALSE(daemon.status().transport_connected);
}

TEST(MainLoop, DeviceTheControlPlaneNoLongerKnowsStopsReconnectingUntilAReload) {
    qelt_test::LogCapture logs("warn");
    DaemonHarness daemon;
    auto session = daemon.write_session();
    // Replaces the test router's endpoint with a loopback port where it does not listen, so the
    // connection fails and the daemon turns to the control service.
    session.transport.endpoints = {"tcp/127.0.0.1:1"};
    ASSERT_TRUE(onboard::save_session(daemon.root(), session));
    daemon.control().on("GET", "/agent/dev-1/available-models", qelt_test::Reply::text("no such device", 404));
    daemon.start();
    ASSERT_TRUE(wait_until([&] {
        return !logs.with_message("Control no longer knows this device; register it again with: quorvane register "
                                  "--registration-key <key>")
                    .empty();
    }));
    auto probe_count = [&] {
        std::size_t count = 0;
        for (const auto& request : daemon.control().requests()) {
            if (request.path == "/agent/dev-1/available-models") ++count;
        }
        return count;
    };
    const auto probes = probe_count();
    EXPECT_EQ(probes, 1u);
    // 60 s is twice the longest back-off step of 30 s, so a retry that was still scheduled would
    // fall due here.
    daemon.clock().advance(60s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(probe_count(), probes);

    // A reload clears the mark: the next tick tries again, and probes again after failing.
    daemon.control().on("GET", "/agent/dev-1/available-models", qelt_test::Reply::json(R"({"models":[]})"));
    ASSERT_TRUE(daemon.request(ipc::Request{ipc::request::Reload{}}));
    ASSERT_TRUE(wait_until([&] {
        // The clock moves on each round because the reconnect timer may be set only after an
        // earlier advance. A single step could come too soon and leave the test waiting.
        daemon.clock().advance(2s);
        return probe_count() > probes;
    }));
}

TEST(MainLoop, MetricsPeriodFollowsTheTelemetryInterval) {
    DaemonHarness daemon;
    daemon.write_session();
    auto sampler = std::make_shared<CountingSampler>();
    daemon.options().device_sampler = sampler;
    daemon.start();
    // The first metrics put comes without the clock being moved.
    ASSERT_TRUE(wait_until([&] { return metrics_puts(daemon) == 1; }));

    // The command carries a whole configuration, so the router's own endpoint is repeated in it
    // and the interval is the setting under test.
    daemon.inject_command(
        R"({"id":"t1","type":"UPDATE_AGENT_CONFIG","agent_config":{"schema_version":3,"transport":{"kind":"zenoh","endpoints":[")" +
        daemon.router().endpoint() + R"("],"username":"","password":""},"telemetry":{"interval_seconds":10}}})");
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/commands/t1/result"));
    // The new period counts from the turn that noticed it.
    std::this_thread::sleep_for(100ms);
    // Half of the new 10 s period: the count must still be 1, and the second put is due after
    // another 5 s.
    daemon.clock().advance(5s);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(metrics_puts(daemon), 1u);
    daemon.clock().advance(5s);
    ASSERT_TRUE(wait_until([&] { return metrics_puts(daemon) == 2; }));
}

TEST(MainLoop, PendingUpdateIsConfirmedOnTheSixthHousekeepingTick) {
    DaemonHarness daemon;
    write_text(previous_binary_path(daemon.root()), "old agent");
    // 2.0.0 is the version this daemon announces, so the journal describes an update to the
    // running binary that is still awaiting confirmation.
    ASSERT_TRUE(update::save_update_journal(daemon.root(), update::Journal{"1.9.0", "2.0.0", update::UpdatePhase::Pending, 0}));
    daemon.write_session();
    daemon.start();
    // The loop's first refresh follows its first housekeeping tick's timer set-up.
    ASSERT_TRUE(wait_until([&] { return daemon.status().phase == status::AgentPhase::Idle; }));
    // The first tick came at once; four more leave the journal in place.
    for (int i = 0; i < 4; ++i) {
        // The real pause lets the loop handle one tick and arm the next. Without it two advances
        // could merge into a single tick and the count would be off.
        std::this_thread::sleep_for(50ms);
        daemon.clock().advance(5s);
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(fs::exists(update_json_path(daemon.root())));
    // The sixth tick, 25 s after the first. Confirmation removes both the journal and the kept
    // binary.
    daemon.clock().advance(5s);
    ASSERT_TRUE(wait_until([&] {
        return !fs::exists(update_json_path(daemon.root())) && !fs::exists(previous_binary_path(daemon.root()));
    }));
}

TEST(MainLoop, InvalidCommandsAreLoggedWithWhatTheyCarried) {
    qelt_test::LogCapture logs("warn");
    DaemonHarness daemon;
    daemon.write_session();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put("ulmex/devices/dev-1/status"));
    daemon.inject_command(R"({"type":7,"config":{"b":1,"a":2}})");
    daemon.inject_command("not json");
    // The two payloads fail differently: readable JSON with a wrong type is logged as an invalid
    // command, while text that is no JSON shows up as a stream error.
    ASSERT_TRUE(wait_until([&] {
        return !logs.with_message("invalid command").empty() && !logs.with_message("command stream error").empty();
    }));
    const auto invalid = logs.with_message("invalid command").at(0);
    EXPECT_EQ(invalid.field("cid"), "-");
    EXPECT_EQ(invalid.field("kind"), "-");
    // Field names are logged in sorted order, not in the order sent, and without their values. A
    // type of 7 is reported as missing because it is not a string.
    EXPECT_EQ(invalid.field("fields"), "config,type");
    EXPECT_EQ(invalid.field("config_fields"), "a,b");
    EXPECT_EQ(invalid.field("error"), "invalid command: missing type");
    // The device stays connected: a bad payload is no broken subscription.
    EXPECT_TRUE(daemon.status().transport_connected);
}

}  // namespace
