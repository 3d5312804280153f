/*
 * Runs whole metrics ticks against fakes and checks what they leave behind. A tick asks the local
 * proxy for its models, takes a device sample, publishes routing signals from it, evaluates the
 * routing rules, updates the daemon state and refreshes the status; with a transport it also puts
 * the sample on the bus. The fixture owns the state, router, recorder and signals that ticks
 * share, so a test arranges them, calls tick() and reads them back. Time comes from a fake clock
 * that moves only when a test advances it.
 */
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "daemon/connection.hpp"
#include "daemon/metrics_tick.hpp"
#include "daemon/status.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nvidia_smi.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_zenoh_router.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/system_sampler.hpp"
#include "transport/zenoh/scenario_support.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qelt_core;
using namespace qelt_core::daemon;
using namespace qelt_core::status;
using namespace qelt_core::telemetry;
namespace desired = qelt_core::desired;
namespace session = qelt_core::session;
using namespace std::chrono_literals;
using qelt_test::EnvGuard;
using qelt_test::FakeClock;
using qelt_test::FakeHttpServer;
using qelt_test::FakeZenohRouter;
using qelt_test::LogCapture;
using qelt_test::run_async;
using qelt_test::Reply;
using qelt_test::TempDir;
using zenoh_test::eventually;

namespace {

// Runs the body and then every handler it left behind (the HTTP client's last transfers) to
// the end, so that nothing outlives the io_context.
class FakeSampler final : public DeviceSampler {
public:
    transport::MetricsSample sample_gpu_and_power() override {
        // Counted so that a test can tell whether the tick got as far as taking the sample.
        ++calls;
        transport::MetricsSample s;
        s.timestamp = 1700000000.5;
        s.cpu_usage = 20.0F;
        s.ram_headroom_gb = 6.0;
        s.storage_available_gb = 50.0;
        s.power = "mains";
        return s;
    }
    int calls = 0;
};

// The order of the members matters, because they are initialised from top to bottom: handle uses
// dir, io and clock, and recorder uses clock. Moving one of those below its user would read an
// object that does not exist yet.
struct MetricsTick : testing::Test {
    TempDir dir;
    EnvGuard env;
    FakeHttpServer proxy;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    asio::io_context io;
    DaemonHandle handle{.root = dir.path(),
                        .status = WatchSender<StatusSnapshot>(new_status_snapshot()),
                        .commands = make_local_command_channel(io.get_executor()),
                        .headless = true,
                        .options = DaemonOptions{.clock = clock},
                        .blocking = std::make_shared<BlockingPool>(1)};
    DaemonState state;
    ServingMetrics recorder = new_serving_metrics(clock->now());
    std::shared_ptr<FakeSampler> sampler = std::make_shared<FakeSampler>();
    routing::Router router;
    // Starts as null, so a null value after a tick means that the tick published no signals.
    WatchSender<SharedRoutingSignals> signals{nullptr};
    int logs_jobs = 0;
    MetricsTickServices services;

    MetricsTick() {
        // Points the tick's model list request at the fake server. The serve port is unset so that
        // a value from the surrounding environment cannot change the port in the advertised
        // endpoint, expected to be 8100 below.
        env.set("QELT_LLM_BACKEND_PORT", std::to_string(proxy.port())).unset("QELT_SERVE_PORT");
        EXPECT_TRUE(ensure_store_dirs(dir.path()));
        // A round wall time lets the tests state failure times and metrics keys as exact numbers.
        clock->set_wall(Clock::WallTime(std::chrono::seconds(1'700'000'000)));
        state.session = session::Session{};
        state.session->identity.device_id = "d1";
        // A running engine is what makes the tick ask the proxy for its models; with the engine
        // down, no request is sent.
        state.engine_reports = {EngineHealth{.kind = "llm", .running = true, .models = {"chat"}}};
        // A leftover value, so that a tick which merely failed to touch the field would be
        // noticed.
        state.lan_api = "stale";
        services.sampler = sampler;
        // The services hold plain pointers to the router and the signals; the fixture owns both.
        services.router = &router;
        services.signals = &signals;
        services.maintain_logs = [this]() -> asio::awaitable<void> {
            ++logs_jobs;
            co_return;
        };
        // The three entries cover a ready model, one without any status, and one that is still
        // starting.
        proxy.on("GET", "/v1/models",
                 Reply::json(R"({"data":[{"id":"chat","status":{"value":"ready"}},{"id":"other"},)"
                             R"({"id":"embed","status":{"value":"starting"}}]})"));
    }
    // Waits for the pool's thread before the members are destroyed, since work still running there
    // could refer to them.
    ~MetricsTick() override { handle.blocking->join(); }

    // Runs one tick to its end; without an argument there is no bus. The HTTP client is created
    // inside the coroutine because it has to belong to the executor this run uses, which is not
    // the fixture's io.
    void tick(std::optional<transport::Transport> transport = std::nullopt) {
        run_async([&]() -> asio::awaitable<void> {
            services.loopback_http.emplace(co_await asio::this_coro::executor);
            co_await run_metrics_tick(handle, state, transport, recorder, services);
            services.loopback_http.reset();  // the client must not outlive this io_context
        });
    }
};

}  // namespace

TEST_F(MetricsTick, WithoutTheBusTheStatusAndSignalsStillFollowTheSample) {
    tick();
    EXPECT_EQ(logs_jobs, 1);
    EXPECT_EQ(sampler->calls, 1);
    // "ready" is reported as loaded and "starting" as loading. The entry without a status is left
    // out instead of being listed as unknown.
    EXPECT_EQ(state.llm_models, (std::map<std::string, std::string>{{"chat", "loaded"}, {"embed", "loading"}}));
    EXPECT_FALSE(state.lan_api);  // no serving endpoint in the sample
    EXPECT_FALSE(state.routing_report);  // no policy installed
    ASSERT_TRUE(signals.borrow());
    EXPECT_EQ(signals.borrow()->at("device.cpu_pct"), routing::Scalar(20.0));
    EXPECT_EQ(signals.borrow()->at("device.power"), routing::Scalar(std::string("mains")));
    EXPECT_FALSE(handle.status.borrow().transport_connected);
    EXPECT_EQ(handle.status.borrow().phase, AgentPhase::Idle);  // refreshed from the state
    // The refresh goes to disk as well as to the in-process status.
    EXPECT_TRUE(fs::exists(status_json_path(dir.path())));
}

TEST_F(MetricsTick, RoutingReportComesFromTheRulesEvaluatedOnTheTicksSignalsAndTheBreaker) {
    routing::RoutingPolicyDocument policy{.policy_id = "pol-1", .revision = "r3"};
    // The rule must hold for one minute before it becomes active, so a single tick cannot activate
    // it even though the sampler reports "mains" from the start.
    routing::Rule rule{.id = "on-mains", .name = "mains", .hold_minutes = 1};
    rule.match.any.push_back(
        routing::Group{{routing::Condition{"device.power", routing::Op::Eq, routing::Scalar(std::string("mains"))}}});
    policy.rules.push_back(rule);
    ASSERT_TRUE(routing::install_routing_policy(router, policy));
    auto breaker = std::make_shared<routing::Breaker>(clock);
    // The tick passes in its own instant and window, so the snapshot and the ages computed from it
    // refer to the same moment.
    services.failing_destinations = [&](Clock::Instant now, std::chrono::seconds window) {
        return failing_destinations_for_status(routing::snapshot_failing_destinations(*breaker, window, now), now,
                                               clock->wall_now());
    };
    const routing::KeyDestination key{"k1", "openai", "gpt"};
    routing::record_destination_failure(*breaker, "k", key, "on-mains", routing::FailureClass::Auth, clock->now());

    tick();
    ASSERT_TRUE(state.routing_report);
    EXPECT_FALSE(state.routing_report->active_rule_id);  // held for less than a minute
    // Moves past the one-minute hold, so the second tick sees the condition true for 200 s and
    // activates the rule. The fake wall time moves by the same amount.
    clock->advance(200s);
    routing::record_destination_failure(*breaker, "k", key, "on-mains", routing::FailureClass::Auth, clock->now());
    tick();
    ASSERT_TRUE(state.routing_report);
    EXPECT_EQ(state.routing_report->active_rule_id, "on-mains");
    ASSERT_TRUE(state.routing_report->tripping);
    EXPECT_EQ(state.routing_report->tripping->value, json::Value("mains"));
    ASSERT_EQ(state.routing_report->failing_destinations.size(), 1u);
    // The two failures of the same key form one entry, dated by the first: the wall time is now
    // 1'700'000'200, and 200 s earlier is 1'700'000'000.
    EXPECT_EQ(state.routing_report->failing_destinations[0].since, 1'700'000'000u);
    EXPECT_EQ(handle.status.borrow().routing, state.routing_report);

    // Without a policy the next tick must clear the report, not keep the last one.
    routing::clear_routing_policy(router);
    tick();
    EXPECT_FALSE(state.routing_report);
}

TEST_F(MetricsTick, TheGpuFigureComesFromTheLongRunningNvidiaSmi) {
    qelt_test::FakeNvidiaSmi tool;
    // Each line gives a GPU's index and its load, so the busiest of the two is at 64 percent.
    tool.print_then_stay("0, 12\n1, 64\n");
    // The proc and sys roots lie inside the temporary directory, which keeps the test machine's
    // own figures out of the sample.
    SystemSampler::Options options{dir.path() / "proc", dir.path() / "sys", clock, [] { return std::optional<std::uint64_t>(); }};
    options.nvidia_smi = tool.program().string();
    services.sampler = std::make_shared<SystemSampler>(options);
    // The first tick starts the tool; on a loaded machine its first line may come after that
    // tick has stopped waiting, and a tick may fall between the cycle's two lines (the figure
    // is then the first GPU's), so later ticks are allowed to report the busiest GPU.
    const auto gpu_pct = [&]() -> std::optional<routing::Scalar> {
        // Two things may be missing in early ticks: the signals as a whole, and the GPU entry when
        // no figure has been read yet.
        if (!signals.borrow() || !signals.borrow()->contains("device.gpu_pct")) return std::nullopt;
        return signals.borrow()->at("device.gpu_pct");
    };
    EXPECT_TRUE(qelt_test::wait_until([&] {
        tick();
        return gpu_pct() == routing::Scalar(64.0);
    })) << "last figure: " << (gpu_pct() ? testing::PrintToString(*gpu_pct()) : "none");
    EXPECT_EQ(tool.pids().size(), 1u);  // one tool for every tick
    services.sampler.reset();  // the agent's sampler goes, and the tool with it
    // Signal 0 delivers nothing and only asks whether the process exists, so the call fails once
    // the tool is gone and has been reaped. That may take a moment, hence the wait.
    EXPECT_TRUE(qelt_test::wait_until([&] { return ::kill(tool.pids().at(0), 0) != 0; }));
}

TEST_F(MetricsTick, NoRequestToTheProxyWhileTheEngineIsDown) {
    // The old table is filled in first, to show that the tick empties it instead of leaving models
    // of a stopped engine listed as loaded.
    state.engine_reports[0].running = false;
    state.llm_models = {{"chat", "loaded"}};
    tick();
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_TRUE(state.llm_models.empty());
}

TEST_F(MetricsTick, UnreadableProxyListLeavesTheTableEmptyAndTheTickGoesOn) {
    // This is valid JSON without the expected "data" list, so the failure lies in the shape and
    // not in the parsing.
    proxy.on("GET", "/v1/models", Reply::json("{\"models\": 3}"));
    tick();
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(state.llm_models.empty());
    EXPECT_EQ(sampler->calls, 1);
}

TEST_F(MetricsTick, AProxyListOverTheLimitIsTreatedAsUnreadable) {
    // A well-formed list, so only its length can make the tick refuse it; sent with and
    // without an announced length.
    std::string body = R"({"data":[{"id":"chat","status":{"value":"ready"}})";
    while (body.size() <= kLocalModelListLimit) body += R"(,{"id":"padding-model-with-a-long-name"})";
    body += "]}";
    // A chunked reply announces no length, so its size shows only as the bytes arrive; the other
    // reply states it up front. Both must hit the same limit.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        auto reply = Reply::json(body);
        reply.chunked = chunked;
        proxy.on("GET", "/v1/models", reply);
        // Set again in each round, so that the empty table is the work of this tick and not of the
        // one before.
        state.llm_models = {{"chat", "loaded"}};
        tick();
        EXPECT_TRUE(state.llm_models.empty());
        // The sampler is shared by both rounds, so its count goes on from 1 to 2. It also shows
        // that the refused list did not stop the tick.
        EXPECT_EQ(sampler->calls, chunked ? 2 : 1);
    }
}

TEST_F(MetricsTick, FailedSampleEndsTheTickWithADebugLine) {
    // Without a sampler the sampling step fails, which stands in for any error while collecting.
    services.sampler.reset();
    LogCapture capture;
    tick();
    const auto failed = capture.with_message("metrics collect task failed", kMetricsTarget);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Debug);
    EXPECT_FALSE(signals.borrow());                          // nothing after the sample ran
    EXPECT_FALSE(fs::exists(status_json_path(dir.path())));  // no refresh either
}

TEST_F(MetricsTick, SampleGoesOnTheMetricsKeyWithRoutingAndServingFigures) {
    FakeZenohRouter bus;
    // A copy is given the bus address and used for opening the transport; the daemon state keeps
    // its session unchanged.
    session::Session session = *state.session;
    session.transport = {"zenoh", {bus.endpoint()}, "", ""};
    // Needed before the completion is recorded, because the recorder finds p1 by looking up the
    // alias "chat" here.
    state.desired.pipelines = {desired::PipelineEntry{
        desired::Pipeline(desired::LanguageModel{"p1", "chat.gguf", {}, desired::Serving{"chat", {}}}), true, true}};
    serve::ServeSample completion;
    completion.model = "chat";
    completion.location = "local";
    completion.completion_tokens = 100;
    completion.duration_secs = 4.0;
    completion.ttft_ms = 120.0;
    record_serving_metrics(recorder, completion, state.desired, clock->now());
    // 29 s is just inside the 30 s for which serving values stay fresh, so the rate of 100 / 4.0 =
    // 25 is still sent. The step also moves the wall time to 1'700'000'029, which in nanoseconds
    // ends the metrics key; the sample's own timestamp is a different number.
    clock->advance(29s);
    // A policy without rules is enough for a report: it then carries the policy id and revision.
    ASSERT_TRUE(routing::install_routing_policy(router, routing::RoutingPolicyDocument{.policy_id = "pol-1", .revision = "r3"}));
    services.lan_bound = [] { return true; };
    services.advertise = [](bool lan_bound, std::uint16_t port) -> std::optional<std::string> {
        if (!lan_bound) return std::nullopt;
        return "http://192.168.1.20:" + std::to_string(port);
    };
    // Stays empty unless the tick calls the function below, so the later comparison also proves
    // that the call took place.
    std::optional<Clock::Instant> failing_at;
    services.failing_destinations = [&](Clock::Instant now, std::chrono::seconds window) {
        failing_at = now;
        EXPECT_EQ(window, 180s);
        return std::vector<routing::FailingDestination>{};
    };

    // The connection is opened within the same run as the tick, so that bus, HTTP client and tick
    // share one executor, and the transport is closed before that run ends.
    run_async([&]() -> asio::awaitable<void> {
        BusConnection connection;
        auto opened = co_await open_transport(connection, session);
        CO_ASSERT_TRUE(opened.transport.has_value());
        services.loopback_http.emplace(co_await asio::this_coro::executor);
        co_await run_metrics_tick(handle, state, opened.transport, recorder, services);
        services.loopback_http.reset();
        const auto settled = [&] { return bus.puts().size() == 1; };
        // The put reaches the fake router some time after the tick returns. Closing the transport
        // without this wait could lose it.
        EXPECT_TRUE(co_await eventually(settled));
        co_await opened.transport->close();
    });

    const auto puts = bus.puts();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].key, "ulmex/devices/d1/metrics/" + std::to_string(1'700'000'029'000'000'000ULL));
    const std::string payload(puts[0].payload.begin(), puts[0].payload.end());
    EXPECT_NE(payload.find("\"tokens_per_second\":25.0"), std::string::npos) << payload;
    EXPECT_NE(payload.find("\"ttft_ms\":120.0"), std::string::npos) << payload;
    EXPECT_NE(payload.find("\"serving_pipeline_id\":\"p1\""), std::string::npos) << payload;
    EXPECT_NE(payload.find("\"serving_endpoint\":\"http://192.168.1.20:8100\""), std::string::npos) << payload;
    EXPECT_NE(payload.find("\"policy_id\":\"pol-1\""), std::string::npos) << payload;
    // The local API address is the advertised endpoint with /v1 added.
    EXPECT_EQ(state.lan_api, "http://192.168.1.20:8100/v1");
    ASSERT_TRUE(state.routing_report);
    EXPECT_EQ(state.routing_report->revision, "r3");
    EXPECT_EQ(failing_at, clock->now());
    EXPECT_TRUE(handle.status.borrow().transport_connected);
    EXPECT_EQ(handle.status.borrow().routing, state.routing_report);
}
