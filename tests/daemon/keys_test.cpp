/*
 * Pins what the daemon hands to its message bus: key strings, connection settings, reconnect waits
 * and model status. The key tests build a Transport from a device id and optional route overrides
 * and pass it to the builders, which return a key or an error. The back-off test carries one tick,
 * one back-off and a hand-moved instant through successive calls, so each expected wait depends on
 * the calls before it. The status test clears two port variables first, because it expects default
 * ports.
 */
#include <gtest/gtest.h>

#include "daemon/connection.hpp"
#include "support/env_guard.hpp"
#include "transport/bus.hpp"

namespace {

using namespace qelt_core;
namespace desired = qelt_core::desired;
namespace session = qelt_core::session;
using namespace std::chrono_literals;
using transport::Transport;

Transport transport_for(std::string device_id, session::Routes routes = {}) {
    return Transport{std::move(device_id), std::move(routes)};
}

TEST(BusKeys, DefaultsLieUnderTheDevicePrefix) {
    const auto t = transport_for("d1");
    EXPECT_EQ(*transport::build_lifecycle_key(t), "ulmex/devices/d1/status");
    EXPECT_EQ(*transport::build_inbox_key(t), "ulmex/devices/d1/commands/inbox");
    EXPECT_EQ(*transport::build_command_result_key(t, "c1"), "ulmex/devices/d1/commands/c1/result");
    EXPECT_EQ(*transport::build_model_status_key(t, "m1"), "ulmex/devices/d1/models/m1/status");
    EXPECT_EQ(*transport::build_deploy_progress_key(t, "m1"), "ulmex/devices/d1/models/m1/deployment/progress");
    EXPECT_EQ(*transport::build_model_results_key(t, "m1"), "ulmex/devices/d1/models/m1/results");
    EXPECT_EQ(*transport::build_metrics_key(t, 5), "ulmex/devices/d1/metrics/5");
    EXPECT_EQ(*transport::build_logs_key(t), "ulmex/devices/d1/logs");
}

TEST(BusKeys, TemplatesReplaceOnlyTheirOwnPlaceholder) {
    session::Routes routes;
    routes.inbox = "org/in";
    routes.lifecycle = "org/life";
    // Only a command id is at hand for this key, so `{cid}` becomes c1 while `{mid}` stays as
    // literal text.
    routes.command_result = "org/cmd/{cid}/{mid}";
    // A placeholder that occurs twice is filled in at both places.
    routes.model_status = "org/{mid}/s/{mid}";
    // Without a placeholder, m1 and m2 end up sharing one key.
    routes.deploy_progress = "org/fixed";
    routes.model_results = "org/res/{mid}";
    // The metrics route is a base, not a template: the number is appended as a further segment, so
    // a/b with 5 gives a/b/5.
    routes.metrics = "a/b";
    routes.logs = "org/logs";
    const auto t = transport_for("d1", routes);
    EXPECT_EQ(*transport::build_inbox_key(t), "org/in");
    EXPECT_EQ(*transport::build_lifecycle_key(t), "org/life");
    EXPECT_EQ(*transport::build_command_result_key(t, "c1"), "org/cmd/c1/{mid}");
    EXPECT_EQ(*transport::build_model_status_key(t, "m1"), "org/m1/s/m1");
    EXPECT_EQ(*transport::build_deploy_progress_key(t, "m1"), "org/fixed");
    EXPECT_EQ(*transport::build_deploy_progress_key(t, "m2"), "org/fixed");
    EXPECT_EQ(*transport::build_model_results_key(t, "m1"), "org/res/m1");
    EXPECT_EQ(*transport::build_metrics_key(t, 5), "a/b/5");
    EXPECT_EQ(*transport::build_logs_key(t), "org/logs");
}

TEST(BusKeys, OutsideValuesCannotWidenAKey) {
    // An id must fill exactly one key segment. An empty one leaves a hole, a slash adds a segment,
    // `*` and `**` are zenoh wildcards, and `$`, `?` and `#` are reserved in its key expressions.
    for (std::string bad : {"", "a/b", "*", "**", "a$", "q?", "#x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(transport::build_command_result_key(transport_for("d1"), bad).has_value());
        EXPECT_FALSE(transport::build_model_status_key(transport_for("d1"), bad).has_value());
        // Here the device id itself is the bad value. The ASSERT below it matters, since error()
        // may be read only from a failed result.
        auto by_device = transport::build_inbox_key(transport_for(bad));
        ASSERT_FALSE(by_device.has_value());
        EXPECT_TRUE(by_device.error().text().starts_with("zenoh: invalid key expression")) << by_device.error().text();
    }
}

TEST(BusConfig, ReportsTheTransportSettingFaults) {
    session::TransportConfig empty{"zenoh", {}, "", ""};
    EXPECT_EQ(transport::build_zenoh_config(empty).error().text(), "zenoh: no router endpoints configured");
    session::TransportConfig half{"zenoh", {"tcp/127.0.0.1:7447"}, "user", ""};
    EXPECT_EQ(transport::build_zenoh_config(half).error().text(),
              "zenoh: incomplete usrpwd credentials: both username and password are required");
    // The kind "other" is no obstacle to this builder, the endpoints keep their order, and the
    // quote in the password comes back unescaped.
    session::TransportConfig both{"other", {"tcp/a:1", "tls/b:2"}, "u", "p\"w"};
    auto config = transport::build_zenoh_config(both);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->connect_endpoints, (std::vector<std::string>{"tcp/a:1", "tls/b:2"}));
    EXPECT_EQ(config->usrpwd_password, "p\"w");
}

// The draw pinned to the top of each step shows the steps: 2 s doubling to 30 s. A connection
// starts them over only once it has been held for 30 s; one lost sooner is one more failure.
TEST(ReconnectBackoff, WaitsDoubleUpToThirtySecondsAndStartOverAfterAConnectionThatLasted) {
    daemon::ReconnectTick tick;
    transport::zenoh::ReconnectBackoff backoff(
        {daemon::kReconnectInitialDelay, daemon::kReconnectMaxDelay, daemon::kReconnectStableAfter}, [] { return 1.0; });
    Clock::Instant now{};
    std::vector<long> waits;
    // Each failure happens exactly when the previous wait runs out, so the recorded differences
    // are the bare steps.
    const auto fail_once = [&] {
        daemon::advance_reconnect_backoff(false, tick, backoff, now);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(tick.next_due - now).count());
        now = tick.next_due;
    };
    for (int attempt = 0; attempt < 6; ++attempt) fail_once();
    EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 30, 30}));

    const auto due_before = tick.next_due;
    // The time a connection has been held counts from this call.
    daemon::advance_reconnect_backoff(true, tick, backoff, now);
    EXPECT_EQ(tick.next_due, due_before);  // a success leaves the timer alone
    now += 29s;
    fail_once();  // held 29 s: still the cap
    daemon::advance_reconnect_backoff(true, tick, backoff, now);
    now += 30s;
    fail_once();  // held 30 s: the first step again
    fail_once();
    EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 30, 30, 30, 2, 4}));
}

TEST(ServingStatus, FollowsThePipelineKindAndFlags) {
    qelt_test::EnvGuard env;
    env.unset("QELT_SERVE_PORT");
    env.unset("QELT_STT_BACKEND_PORT");
    desired::LanguageModel llm{"p1", "m.gguf", {}, desired::Serving{"alias", {}}};
    desired::AudioTranscriber stt{"p2", "w.bin", {}, desired::SttServing{}};
    stt.serving->port = 9001;
    desired::AudioTranscriber stt_default{"p3", "w.bin", {}, desired::SttServing{}};
    desired::ImageClassifier image{"p4", "c.tflite"};

    auto llm_view = daemon::serving_status_of({llm, true, true});
    EXPECT_EQ(llm_view, (transport::ModelStatusMessage{true, true, true, 1, 1, 8100}));
    // The second flag is false, yet the port is reported: it comes from the pipeline's settings,
    // 9001 where set and 8003 otherwise.
    EXPECT_EQ(daemon::serving_status_of({stt, true, false}).serving_port, 9001);
    EXPECT_EQ(daemon::serving_status_of({stt_default, true, false}).serving_port, 8003);
    auto image_view = daemon::serving_status_of({image, true, false});
    EXPECT_EQ(image_view, (transport::ModelStatusMessage{true, false, true, std::nullopt, 1, std::nullopt}));
    auto not_installed = daemon::serving_status_of({llm, false, false});
    // With both flags clear even the port is left out, although this pipeline has a serving part.
    EXPECT_EQ(not_installed, (transport::ModelStatusMessage{false, false, false, std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
