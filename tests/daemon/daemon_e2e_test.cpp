/*
 * Runs the complete daemon and judges it from outside: by the files under its data root, its
 * answers to local requests, its log, and the messages that reach a fake router. Sessions and
 * options are prepared before start. The daemon works concurrently with the test, so results are
 * polled for with wait_until and wait_for_put. Timed behaviour is driven by advancing the harness
 * clock by hand. Two tests instead run the main loop on their own io_context, to catch a refused
 * start-up as the status it returns.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include "daemon/metrics.hpp"
#include "daemon_harness.hpp"
#include "foundation/paths.hpp"
#include "json/json.hpp"
#include "support/log_capture.hpp"
#include "support/file_text.hpp"

namespace {

using namespace daemon_test;
using namespace qelt_core;
namespace ipc = qelt_core::ipc;
namespace reconciler = qelt_core::reconciler;
namespace status = qelt_core::status;
namespace fs = std::filesystem;

const std::string kLifecycleKey = "ulmex/devices/dev-1/status";

std::string result_key(const std::string& command_id) {
    return "ulmex/devices/dev-1/commands/" + command_id + "/result";
}

TEST(DaemonEndToEnd, FreshDataRootComesUpNeedingSetupAndStopsCleanly) {
    DaemonHarness daemon;
    daemon.start();
    const auto& root = daemon.root();

    for (auto dir : {state_dir(root), models_dir(root), logs_dir(root), previous_dir(root)}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    EXPECT_TRUE(fs::exists(desired_json_path(root)));
    // The marker exists while the daemon runs and is removed by an orderly stop, which the end of
    // this test checks.
    EXPECT_TRUE(fs::exists(running_marker_path(root)));
    const auto snapshot = daemon.status();
    // Without a stored session the daemon still runs and answers requests; it reports that it
    // needs setup and stays off the bus.
    EXPECT_EQ(snapshot.phase, status::AgentPhase::NeedsSetup);
    EXPECT_EQ(snapshot.version, "2.0.0");
    EXPECT_EQ(snapshot.edition, "headless");
    EXPECT_FALSE(snapshot.transport_connected);

    auto reply = daemon.request(ipc::Request{ipc::request::Shutdown{}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_ok());
    ASSERT_TRUE(daemon.wait_for_end());
    EXPECT_TRUE(daemon.result()) << daemon.result().error().text();
    EXPECT_FALSE(fs::exists(running_marker_path(root)));
}

TEST(DaemonEndToEnd, SecondAgentOnTheSameDataRootRefusesToStart) {
    DaemonHarness first;
    first.start();
    boost::asio::io_context io;
    // Shares both the data root and the options of the running agent, so the two compete for the
    // same directory.
    auto made = daemon::new_daemon_handle(io.get_executor(), first.root(), true, first.options());
    std::optional<Status> ended;
    boost::asio::co_spawn(io, daemon::daemon_main_loop(std::move(made.handle)),
                          [&](std::exception_ptr, Status s) { ended = std::move(s); });
    // Limits the wait to five seconds, and returns sooner once the loop has ended and no work is
    // left.
    io.run_for(5s);
    // The optional shows whether the loop ended at all; the check after it requires that it ended
    // with an error.
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_NE(ended->error().text().find("another agent is already running"), std::string::npos)
        << ended->error().text();
    // The refused second agent must not disturb the first, which still answers.
    EXPECT_EQ(first.status().version, "2.0.0");
}

TEST(DaemonEndToEnd, TestCrashMarkerOfThisVersionEndsTheStartUp) {
    DaemonHarness daemon;
    // The harness is not started in this test, and opening a file does not create missing
    // directories, so the state directory is made by hand.
    fs::create_directories(state_dir(daemon.root()));
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the daemon looks for it. The version written equals the one the daemon reports.
    std::ofstream(test_crash_marker_path(daemon.root())) << "2.0.0\n";
    boost::asio::io_context io;
    auto made = daemon::new_daemon_handle(io.get_executor(), daemon.root(), true, daemon.options());
    std::optional<Status> ended;
    boost::asio::co_spawn(io, daemon::daemon_main_loop(std::move(made.handle)),
                          [&](std::exception_ptr, Status s) { ended = std::move(s); });
    io.run_for(5s);
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().text(), "test-crash marker");
}

TEST(DaemonEndToEnd, EnrolledDeviceAnnouncesItselfAndAnswersStatusCommands) {
    DaemonHarness daemon;
    daemon.write_session();
    daemon.start();

    auto online = daemon.wait_for_put(kLifecycleKey);
    ASSERT_TRUE(online);
    EXPECT_EQ(*online, R"({"status":"online","agent_version":"2.0.0"})");
    // The online message can reach the router before the status shows the connection, so this is
    // polled.
    ASSERT_TRUE(wait_until([&] { return daemon.status().transport_connected; }));
    EXPECT_EQ(daemon.status().phase, status::AgentPhase::Idle);
    // The status file follows the watch, owner-only.
    ASSERT_TRUE(wait_until([&] { return fs::exists(status_json_path(daemon.root())); }));
    auto stored = json::parse_json(qelt_test::read_file(status_json_path(daemon.root())));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->find("phase")->as_string(), "idle");
    struct stat info {};
    ASSERT_EQ(::stat(status_json_path(daemon.root()).c_str(), &info), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    daemon.inject_command(R"({"id":"c1","type":"STATUS"})");
    auto result = daemon.wait_for_put(result_key("c1"));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, R"({"status":"completed","output":"status reported"})");

    // Online and offline share one key. Without clearing, the wait below could be satisfied by the
    // old online message.
    daemon.router().clear_puts();
    // Real time is measured here, not the harness clock, because the limit of three seconds is
    // about how long a user waits.
    const auto asked_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.request(ipc::Request{ipc::request::Shutdown{}}));
    auto offline = daemon.wait_for_put(kLifecycleKey, 3000ms);
    ASSERT_TRUE(offline);
    EXPECT_EQ(*offline, R"({"status":"offline","agent_version":"2.0.0"})");
    EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 3s);
    ASSERT_TRUE(daemon.wait_for_end());
    EXPECT_TRUE(daemon.result());
    EXPECT_FALSE(fs::exists(running_marker_path(daemon.root())));
}

TEST(DaemonEndToEnd, ReconcilerThatNeverAnswersStopDelaysShutdownByTenSecondsAtMost) {
    qelt_test::LogCapture logs("warn");
    DaemonHarness daemon;
    daemon.write_session();
    // A reconciler that takes every job and never answers any: the stop request's reply slot is
    // kept, so the daemon can only give up waiting.
    struct Kept {
        std::mutex mutex;
        std::vector<reconciler::ReconcileJob> jobs;
        std::atomic<bool> stop_seen{false};
    };
    // Shared by the test, the factory and the coroutine, so the stored jobs live until the last of
    // them is done.
    auto kept = std::make_shared<Kept>();
    daemon.options().reconciler = [kept](const boost::asio::any_io_executor& executor, daemon::ReconcilerInputs) {
        auto [handle, ends] = reconciler::make_reconciler_channels(executor);
        // The lambda has no captures and gets its state as parameters. Parameters are copied into
        // the coroutine frame, while captures would stay in the temporary lambda object, which is
        // gone before the coroutine resumes.
        boost::asio::co_spawn(
            executor,
            [](std::shared_ptr<reconciler::JobChannel> jobs, std::shared_ptr<Kept> keep) -> boost::asio::awaitable<void> {
                for (;;) {
                    // With as_tuple a closed channel arrives as an error code instead of an
                    // exception, and the loop ends quietly.
                    auto [ec, job] = co_await jobs->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
                    if (ec) co_return;
                    // Has to be read before the job is moved into the list.
                    const bool stop = std::holds_alternative<reconciler::job::Stop>(job);
                    // Taken after the await and released at the end of the pass, so the lock is
                    // never held while the coroutine is suspended.
                    std::lock_guard lock(keep->mutex);
                    keep->jobs.push_back(std::move(job));
                    if (stop) keep->stop_seen = true;
                }
            }(ends.jobs, kept),
            boost::asio::detached);
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(handle);
    };
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_put(kLifecycleKey));
    daemon.router().clear_puts();

    ASSERT_TRUE(daemon.request(ipc::Request{ipc::request::Shutdown{}}));
    // The clock must not move before the stop request has arrived, or the advance would fall
    // before the ten seconds begin.
    ASSERT_TRUE(wait_until([&] { return kept->stop_seen.load(); }));
    EXPECT_FALSE(daemon.wait_for_end(300ms));
    // Nine seconds are not enough; the one added below completes ten and lets the daemon give up.
    // The short real waits show that it has not ended earlier.
    daemon.clock().advance(9s);
    EXPECT_FALSE(daemon.wait_for_end(200ms));
    daemon.clock().advance(1s);
    ASSERT_TRUE(daemon.wait_for_end());
    EXPECT_TRUE(daemon.result());
    EXPECT_EQ(logs.with_message("engines did not stop in time; exiting anyway").size(), 1u);
    auto offline = daemon.wait_for_put(kLifecycleKey, 1000ms);
    // The offline message is sent even though the engines never confirmed that they stopped.
    ASSERT_TRUE(offline);
    EXPECT_EQ(*offline, R"({"status":"offline","agent_version":"2.0.0"})");
    EXPECT_FALSE(fs::exists(running_marker_path(daemon.root())));
}

}  // namespace

namespace {

// Returns constant readings, so the published values can be compared exactly. 12.5 has an exact
// binary form and survives the way from float through JSON to double unchanged.
class SteadySampler final : public qelt_core::telemetry::DeviceSampler {
public:
    qelt_core::transport::MetricsSample sample_gpu_and_power() override {
        qelt_core::transport::MetricsSample sample;
        sample.timestamp = 1'700'000'000;
        sample.cpu_usage = 12.5f;
        sample.ram_usage = 40.0f;
        return sample;
    }
};

// Counts by prefix, so the lifecycle status and other puts do not disturb the number of metrics
// messages.
std::size_t metrics_puts(daemon_test::DaemonHarness& daemon) {
    std::size_t count = 0;
    for (const auto& put : daemon.router().puts()) {
        if (put.key.starts_with("ulmex/devices/dev-1/metrics/")) ++count;
    }
    return count;
}

TEST(DaemonEndToEnd, MetricsArriveOnEveryTickOfTheMetricsPeriod) {
    daemon_test::DaemonHarness daemon;
    daemon.write_session();
    daemon.options().device_sampler = std::make_shared<SteadySampler>();
    daemon.start();
    // The first tick comes at once, then one every 5 s of the loop's clock.
    ASSERT_TRUE(daemon_test::wait_until([&] { return metrics_puts(daemon) == 1; }));
    daemon.clock().advance(std::chrono::seconds(4));
    // Real time passes here so that a tick sent too early could reach the router. After 4 s of
    // simulated time the count must still be one; the next second completes the period of five.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(metrics_puts(daemon), 1u);
    daemon.clock().advance(std::chrono::seconds(1));
    ASSERT_TRUE(daemon_test::wait_until([&] { return metrics_puts(daemon) == 2; }));
    daemon.clock().advance(std::chrono::seconds(5));
    ASSERT_TRUE(daemon_test::wait_until([&] { return metrics_puts(daemon) == 3; }));
    for (const auto& put : daemon.router().puts()) {
        if (!put.key.starts_with("ulmex/devices/dev-1/metrics/")) continue;
        auto sample = qelt_core::json::parse_json(daemon_test::text_of(put.payload));
        ASSERT_TRUE(sample);
        EXPECT_EQ(*sample->find("cpu_usage")->as_f64(), 12.5);
    }
}

}  // namespace
