/*
 * Drives the daemon's router connection and publishing helpers against a fake router and checks
 * what reaches it: keys, payloads and their order. Test bodies run as coroutines under run_async,
 * and the recorded puts and captured log lines are examined in detail once the coroutine has
 * returned. A BusConnection local to the coroutine carries the connection, its back-off and its
 * next due time from one attempt to the next. Publishing is checked both with an open connection
 * and with none. The final test leaves the bus alone and feeds the registration probe from a table
 * of HTTP statuses.
 */
#include <gtest/gtest.h>

#include "daemon/connection.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_zenoh_router.hpp"
#include "support/log_capture.hpp"
#include "transport/zenoh/scenario_support.hpp"

namespace {

using namespace qelt_core;
namespace desired = qelt_core::desired;
namespace session = qelt_core::session;
using namespace std::chrono_literals;
using qelt_test::FakeZenohRouter;
using zenoh_test::eventually;
using zenoh_test::run_async;

// The device id becomes the segment after ulmex/devices/ in the expected keys, so changing the
// default d1 means changing those strings too.
session::Session session_for(const std::string& endpoint, std::string device_id = "d1") {
    session::Session session;
    session.identity.device_id = std::move(device_id);
    session.transport = {"zenoh", {endpoint}, "", ""};
    return session;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The order matters, because the reconnect test expects the model puts as p1, p2, p3. In those
// payloads installed agrees with the first flag of an entry and running with the second, so the
// three entries cover both set, installed but not running, and neither.
std::vector<desired::PipelineEntry> three_pipelines() {
    return {{desired::LanguageModel{"p1", "a.gguf", {}, desired::Serving{"a", {}}}, true, true},
            {desired::ImageClassifier{"p2", "c.tflite"}, true, false},
            {desired::AudioTranscriber{"p3", "w.bin", {}, std::nullopt}, false, false}};
}

TEST(BusConnection, WithoutASessionNothingHappens) {
    qelt_test::LogCapture logs;
    run_async([&]() -> boost::asio::awaitable<void> {
        daemon::BusConnection connection;
        auto opened = co_await daemon::open_transport(connection, std::nullopt);
        EXPECT_FALSE(opened.transport || opened.publisher || opened.inbox);
    });
    // Having no session is not a failed attempt. A real failure logs this message, as the bad
    // configuration test shows, so the empty list tells the two cases apart.
    EXPECT_TRUE(logs.with_message("zenoh connect failed; will retry").empty());
}

TEST(BusConnection, ReconnectAnnouncesOnlineWithEveryModelInOrder) {
    qelt_test::EnvGuard env;
    // The payload expected for p1 contains serving_port 8100, so a port set in the environment of
    // the test run must not leak in.
    env.unset("QELT_SERVE_PORT");
    FakeZenohRouter router;
    const auto session = session_for(router.endpoint());
    int resubmitted = 0;
    run_async([&]() -> boost::asio::awaitable<void> {
        daemon::BusConnection connection;
        // Counts its calls so that the end of the test can require exactly one resubmission for
        // one successful reconnect. It is a named local so that it outlives the awaited call.
        std::function<boost::asio::awaitable<void>()> resubmit = [&]() -> boost::asio::awaitable<void> {
            ++resubmitted;
            co_return;
        };
        auto reconnecting = daemon::reconnect_transport(connection, session, three_pipelines(), resubmit);
        co_await std::move(reconnecting);
        EXPECT_TRUE(connection.connected());
        EXPECT_TRUE(connection.inbox != nullptr);
        EXPECT_EQ(connection.backoff.attempts(), 0u);
        // Four puts are one online status for the device plus one status for each of the three
        // pipelines. They reach the router asynchronously, hence the polling.
        const auto ready_1 = [&] { return router.puts().size() == 4; };
        EXPECT_TRUE(co_await eventually(ready_1));
        // The zero timeout makes this a single check and leaves the waiting to eventually. The
        // subscription must be in place before the inject below, or the sample would have no
        // subscriber to go to.
        const auto ready_2 = [&] { return router.wait_for_subscriber("ulmex/devices/d1/commands/inbox", 0ms); };
        EXPECT_TRUE(co_await eventually(ready_2));

        router.inject("ulmex/devices/d1/commands/inbox", std::string(R"({"type":"STATUS","id":"c1"})"));
        auto sample = co_await connection.inbox->next();
        // The ASSERT macros of gtest contain a plain return, which a coroutine may not have, so a
        // fatal check in here needs the CO_ form.
        CO_ASSERT_TRUE(sample.has_value());
        EXPECT_EQ(text_of(sample->payload), R"({"type":"STATUS","id":"c1"})");

        // The transport is moved out of the connection, so it must not be used through connection
        // afterwards. The offline status is the fifth put, and the router must also see one close
        // message.
        co_await daemon::announce_offline_and_close(std::move(*connection.transport));
        const auto ready_3 = [&] { return router.puts().size() == 5 && router.close_messages() == 1; };
        EXPECT_TRUE(co_await eventually(ready_3));
    });
    EXPECT_EQ(resubmitted, 1);
    const auto puts = router.puts();
    // A fatal check, because the lines below index up to puts[4].
    ASSERT_EQ(puts.size(), 5u);
    EXPECT_EQ(puts[0].key, "ulmex/devices/d1/status");
    EXPECT_EQ(text_of(puts[0].payload), R"({"status":"online","agent_version":"2.0.0"})");
    EXPECT_EQ(puts[1].key, "ulmex/devices/d1/models/p1/status");
    EXPECT_EQ(text_of(puts[1].payload),
              R"({"installed":true,"running":true,"serving":true,"pid":1,"serving_pid":1,"serving_port":8100})");
    EXPECT_EQ(puts[2].key, "ulmex/devices/d1/models/p2/status");
    // A model that is not running has no pid field at all, rather than a null one. The classifier
    // p2 still reports serving with a serving_pid, but carries no serving_port, unlike p1.
    EXPECT_EQ(text_of(puts[2].payload), R"({"installed":true,"running":false,"serving":true,"serving_pid":1})");
    EXPECT_EQ(puts[3].key, "ulmex/devices/d1/models/p3/status");
    EXPECT_EQ(text_of(puts[3].payload), R"({"installed":false,"running":false,"serving":false})");
    EXPECT_EQ(puts[4].key, "ulmex/devices/d1/status");
    EXPECT_EQ(text_of(puts[4].payload), R"({"status":"offline","agent_version":"2.0.0"})");
}

TEST(BusConnection, FailedAttemptsBackOffAndGetLouderAfterThirtySeconds) {
    qelt_test::LogCapture logs;
    std::uint16_t closed_port = 0;
    {
        // The router is destroyed at the end of this block, so the saved port belongs to a
        // listener that is gone and connecting to it fails.
        FakeZenohRouter gone;
        closed_port = gone.port();
    }
    const auto session = session_for("tcp/127.0.0.1:" + std::to_string(closed_port));
    auto clock = std::make_shared<qelt_test::FakeClock>();
    run_async([&]() -> boost::asio::awaitable<void> {
        daemon::BusConnection connection;
        connection.clock = clock;
        // The session does not share the fake clock. That clock stands still while an attempt is
        // in progress, so a timeout measured by it would not come due.
        connection.session_options.clock = system_clock();
        // The draw pinned to the top of each step: the waits are the steps themselves.
        connection.backoff = transport::zenoh::ReconnectBackoff(
            {daemon::kReconnectInitialDelay, daemon::kReconnectMaxDelay, daemon::kReconnectStableAfter},
            [] { return 1.0; });
        std::vector<long> waits;
        for (int attempt = 0; attempt < 6; ++attempt) {
            // An empty callback is enough, since no attempt in this loop connects and there is
            // nothing to resubmit.
            auto reconnecting = daemon::reconnect_transport(connection, session, {}, nullptr);
            co_await std::move(reconnecting);
            EXPECT_FALSE(connection.connected());
            const auto wait = connection.tick.next_due - clock->now();
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
            // Moves the clock exactly to the due time, so the next attempt starts when the
            // schedule allows it and the waits add up to the elapsed times listed below.
            clock->advance(wait);
        }
        // The wait doubles from 2 s; after 16 s it would be 32 s, but the maximum cuts it to 30 s,
        // where it stays.
        EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 30, 30}));
    });
    const auto failures = logs.with_message("zenoh connect failed; will retry", "qelt_core::daemon::connection");
    ASSERT_EQ(failures.size(), 6u);
    // Elapsed 0, 2, 6, 14, 30, 60 s since the first failure.
    std::vector<log::Level> levels;
    for (const auto& e : failures) levels.push_back(e.level);
    // The fifth failure comes at 2 + 4 + 8 + 16 = 30 s after the first and is already a warning,
    // so the limit of thirty seconds is inclusive.
    EXPECT_EQ(levels, (std::vector<log::Level>{log::Level::Info, log::Level::Info, log::Level::Info, log::Level::Info,
                                               log::Level::Warn, log::Level::Warn}));
    EXPECT_TRUE(failures[0].field("error")->starts_with("zenoh: ")) << *failures[0].field("error");
}

TEST(BusConnection, ABadConfigurationCountsAsAFailedAttempt) {
    qelt_test::LogCapture logs;
    auto session = session_for("tcp/127.0.0.1:1");
    // With no endpoint left, the address given above plays no part: the attempt fails on the
    // configuration itself, yet is logged with the same message as a refused connection.
    session.transport.endpoints.clear();
    run_async([&]() -> boost::asio::awaitable<void> {
        daemon::BusConnection connection;
        auto opened = co_await daemon::open_transport(connection, session);
        EXPECT_FALSE(opened.transport.has_value());
    });
    const auto failures = logs.with_message("zenoh connect failed; will retry");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].field("error"), "zenoh: no router endpoints configured");
}

TEST(BusPublishing, WithoutTransportEverythingSucceedsSilently) {
    // Arguments are built before the co_await (the g++ 12 awaiting rule, foundation/blocking.hpp).
    run_async([&]() -> boost::asio::awaitable<void> {
        // An empty optional stands for having no connection. The four helpers then report success,
        // so a caller cannot take success as proof that something was delivered.
        std::optional<transport::Transport> none;
        transport::CommandResult result{"completed", "ok"};
        auto status = transport::publish_model_status(none, "m1", {});
        EXPECT_TRUE(co_await std::move(status));
        auto command = transport::publish_command_result(none, "c1", result);
        EXPECT_TRUE(co_await std::move(command));
        auto progress = transport::publish_deploy_progress(none, "m1", {});
        EXPECT_TRUE(co_await std::move(progress));
        auto model_result = transport::publish_model_result(none, "x", {});
        EXPECT_TRUE(co_await std::move(model_result));
    });
}

TEST(BusPublishing, ResultsAndProgressReachTheRouterOnTheirKeys) {
    FakeZenohRouter router;
    const auto session = session_for(router.endpoint());
    run_async([&]() -> boost::asio::awaitable<void> {
        daemon::BusConnection connection;
        auto opened = co_await daemon::open_transport(connection, session);
        CO_ASSERT_TRUE(opened.publisher.has_value());
        transport::CommandResult done{"completed", "ok"};
        auto command = transport::publish_command_result(opened.publisher, "c1", done);
        EXPECT_TRUE(co_await std::move(command));
        transport::DeployProgressMessage half{transport::DeployStage::Downloading, 50, 5, 10};
        auto progress = transport::publish_deploy_progress(opened.publisher, "m1", half);
        EXPECT_TRUE(co_await std::move(progress));
        // The key built here is only a prefix; publish_model_result appends the last segment,
        // which is checked at the end of the test.
        auto prefix = transport::build_model_results_key(*opened.publisher, "m1");
        auto model_result = transport::publish_model_result(opened.publisher, *prefix, {});
        EXPECT_TRUE(co_await std::move(model_result));
        // A slash would add a segment to the key and an asterisk is a wildcard in zenoh key
        // expressions, so this command id is refused with an error instead of being published.
        auto refusing = transport::publish_command_result(opened.publisher, "a/*", done);
        auto refused = co_await std::move(refusing);
        EXPECT_FALSE(refused.has_value());
        // Three of the four calls publish. The count is checked again after the close, which would
        // expose a late put from the refused one.
        const auto ready_4 = [&] { return router.puts().size() == 3; };
        EXPECT_TRUE(co_await eventually(ready_4));
        co_await opened.transport->close();
    });
    const auto puts = router.puts();
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[0].key, "ulmex/devices/d1/commands/c1/result");
    EXPECT_EQ(text_of(puts[0].payload), R"({"status":"completed","output":"ok"})");
    EXPECT_EQ(puts[1].key, "ulmex/devices/d1/models/m1/deployment/progress");
    const std::string results = "ulmex/devices/d1/models/m1/results/";
    ASSERT_TRUE(puts[2].key.starts_with(results));
    // Nanoseconds since 1970 have 19 digits from 10^18 (the year 2001) until 10^19 (the year
    // 2286), so the length is stable although the value changes with each run.
    EXPECT_EQ(puts[2].key.size(), results.size() + 19);  // nanoseconds in this era
}

TEST(RegistrationProbe, OnlyRefusalsOfTheDeviceMarkItUnknown) {
    // The first three fields are the input of the probe; unknown and calls are the expected
    // verdict and the expected number of fetches.
    struct Case {
        bool without_transport;
        bool has_session;
        std::optional<std::uint16_t> status;  // none: the listing succeeds
        bool unknown;
        int calls;
    };
    // The statuses 401, 403 and 404 mark the device as unknown, while 402, 500 and a successful
    // listing do not. The last two rows use 404, which would count, but turn off one precondition
    // each: the expected zero calls show that both are tested before fetching.
    const Case cases[] = {
        {true, true, 401, true, 1},   {true, true, 403, true, 1},   {true, true, 404, true, 1},
        {true, true, 402, false, 1},  {true, true, 500, false, 1},  {true, true, std::nullopt, false, 1},
        {false, true, 404, false, 0}, {true, false, 404, false, 0},
    };
    for (const auto& c : cases) {
        int calls = 0;
        int warnings = 0;
        bool unknown = false;
        run_async([&]() -> boost::asio::awaitable<void> {
            std::function<boost::asio::awaitable<Status>()> fetch = [&]() -> boost::asio::awaitable<Status> {
                ++calls;
                if (!c.status) co_return Status{};
                co_return fail(CoreError::control_api(*c.status, ""));
            };
            std::function<void()> warn = [&] { ++warnings; };
            auto probing = daemon::probe_registration_on_connect(c.without_transport, c.has_session, fetch, warn);
            unknown = co_await std::move(probing);
        });
        EXPECT_EQ(unknown, c.unknown);
        EXPECT_EQ(calls, c.calls);
        // The warning goes with the verdict: once when the device is unknown, and not at all for
        // other errors.
        EXPECT_EQ(warnings, c.unknown ? 1 : 0);
    }
}

}  // namespace
