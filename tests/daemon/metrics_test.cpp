/*
 * Follows a finished completion through the daemon's figures: it is recorded into a serving
 * recorder, read back while still fresh, merged into a device sample, and the sample is turned
 * into routing signals. Other tests cover the routing report, failing destinations, the metrics
 * period, the warning for an unknown device, and the usage record built from the same kind of
 * completion. The recorder keeps state between calls, so the order of records within a test
 * matters. Instants are passed in as arguments built from kT0 or a fixed wall time, so ages can be
 * checked without waiting.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "daemon/metrics.hpp"
#include "daemon/telemetry_publish.hpp"
#include "support/log_capture.hpp"
#include "transport/bus.hpp"

using namespace qelt_core;
using namespace qelt_core::daemon;
using namespace qelt_core::telemetry;
namespace desired = qelt_core::desired;
namespace session = qelt_core::session;
using namespace std::chrono_literals;
using qelt_test::LogCapture;

namespace {

// Set well above the clock's zero so that tests can subtract from it: the largest step back used
// here is 99 hours, which still leaves one hour.
const Clock::Instant kT0 = Clock::Instant(std::chrono::hours(100));

// Builds a desired state with one language model pipeline per (id, alias) pair. The model name is
// the id plus ".gguf" and so differs from the alias, which means a lookup that compared file names
// instead of aliases would fail these tests. The same alias may be given twice, and the
// shared-alias tests depend on that.
desired::DesiredState desired_with(std::vector<std::pair<std::string, std::string>> id_alias) {
    desired::DesiredState d;
    for (auto& [id, alias] : id_alias) {
        desired::LanguageModel lm{.pipeline_id = id, .model_name = id + ".gguf"};
        lm.serving = desired::Serving{.alias = alias};
        d.pipelines.push_back(desired::PipelineEntry{desired::Pipeline(lm), true, false});
    }
    return d;
}

// Describes one finished completion, local unless a location is given. An empty token count means
// that the number of tokens is not known, which is a different case from zero. Prompt figures,
// start time and the stream flag keep their defaults, and tests that need them set them on the
// result.
serve::ServeSample completion(std::string model, std::optional<std::uint64_t> tokens, double secs,
                              std::optional<double> ttft = std::nullopt, std::string location = "local") {
    serve::ServeSample s;
    s.model = std::move(model);
    s.completion_tokens = tokens;
    s.duration_secs = secs;
    s.ttft_ms = ttft;
    s.location = std::move(location);
    s.token_source = "usage";
    return s;
}

// Returns fixed device figures. They are exact in binary (12.5, 7.5, 100.25), so the tests can
// compare them with plain equality after they have passed through float and double.
class FakeSampler final : public DeviceSampler {
public:
    transport::MetricsSample sample_gpu_and_power() override {
        transport::MetricsSample s;
        s.timestamp = 1700000000.25;
        s.cpu_usage = 12.5F;
        s.ram_usage = 40;
        s.ram_headroom_gb = 7.5;
        s.storage_available_gb = 100.25;
        s.power = "mains";
        s.serving_model = "stale";  // the collector's own serving fields are replaced
        return s;
    }
};

// The device id is the one part of the session filled in, and it is enough for the usage record,
// whose key is built from it.
session::Session session_for(std::string device) {
    session::Session s;
    s.identity.device_id = std::move(device);
    return s;
}

}  // namespace

// The rate is completion tokens over duration: 120 tokens in 4.0 s give 30 per second.
TEST(ServingRecorder, TokensPerSecondAndTimeToFirstToken) {
    const auto desired = desired_with({{"p1", "chat"}});
    auto recorder = new_serving_metrics(kT0);
    record_serving_metrics(recorder, completion("chat", 120, 4.0, 250.0), desired, kT0);
    EXPECT_FLOAT_EQ(recorder.tokens_per_second, 30.0F);
    EXPECT_EQ(recorder.ttft_ms, 250.0);
    EXPECT_EQ(recorder.serving_pipeline_id, "p1");

    // Neither of the next two completions yields a rate: the first has no token count, the second
    // would divide 50 by zero seconds. The recorder keeps the earlier 30 instead of falling to
    // zero or infinity.
    record_serving_metrics(recorder, completion("chat", std::nullopt, 4.0), desired, kT0 + 1s);
    EXPECT_FLOAT_EQ(recorder.tokens_per_second, 30.0F);
    record_serving_metrics(recorder, completion("chat", 50, 0.0), desired, kT0 + 2s);
    EXPECT_FLOAT_EQ(recorder.tokens_per_second, 30.0F);
    EXPECT_EQ(recorder.ttft_ms, 250.0);  // kept while the model stays the same

    // Another model starts from nothing before its own values.
    record_serving_metrics(recorder, completion("gpt-x", std::nullopt, 1.0, std::nullopt, "cloud"), desired, kT0 + 3s);
    EXPECT_FLOAT_EQ(recorder.tokens_per_second, 0.0F);
    EXPECT_FALSE(recorder.ttft_ms);
    EXPECT_EQ(recorder.model, "gpt-x");
    EXPECT_FALSE(recorder.serving_pipeline_id);  // only local completions name a pipeline
}

// An alias used by two pipelines cannot tell which one served, so the lookup returns nothing
// rather than the first match. An alias that nobody uses also returns nothing, but without this
// warning: three lookups leave a single matching event.
TEST(ServingRecorder, SharedAliasNamesNoPipelineAndWarns) {
    const auto desired = desired_with({{"p1", "chat"}, {"p2", "chat"}, {"p3", "solo"}});
    LogCapture capture;
    EXPECT_FALSE(serving_pipeline_for_alias(desired, "chat"));
    EXPECT_EQ(serving_pipeline_for_alias(desired, "solo"), "p3");
    EXPECT_FALSE(serving_pipeline_for_alias(desired, "nobody"));
    const auto warned = capture.with_message(
        "multiple active pipelines share a serving alias; reporting serving_pipeline_id as null", kMetricsTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("alias"), "chat");
}

// Age is counted in whole seconds, so 29.9 s counts as 29 and is still fresh, while exactly 30 s
// is not.
TEST(ServingRecorder, ValuesAreFreshForLessThanThirtyWholeSeconds) {
    const auto desired = desired_with({{"p1", "chat"}});
    auto recorder = new_serving_metrics(kT0);
    record_serving_metrics(recorder, completion("chat", 120, 4.0, 80.0), desired, kT0);

    auto values = fresh_serving_values(recorder, kT0 + 29s + 900ms);
    EXPECT_FLOAT_EQ(values.tokens_per_second, 30.0F);
    EXPECT_EQ(values.ttft_ms, 80.0);
    EXPECT_EQ(values.serving_model, "chat");
    EXPECT_EQ(values.serving_pipeline_id, "p1");

    // Stale values go back to their "nothing" forms, which differ by field: the rate becomes 0,
    // the names become empty, and the time to first token becomes -1, because 0 there is a real
    // reading that routing_signals passes on.
    values = fresh_serving_values(recorder, kT0 + 30s);
    EXPECT_FLOAT_EQ(values.tokens_per_second, 0.0F);
    EXPECT_EQ(values.ttft_ms, -1.0);
    EXPECT_FALSE(values.serving_model);
    EXPECT_FALSE(values.serving_pipeline_id);

    // A negative age counts as fresh, so a caller whose instant lies a little before the recorded
    // one does not lose the values.
    values = fresh_serving_values(recorder, kT0 - 5s);  // recorded "in the future"
    EXPECT_EQ(values.serving_model, "chat");

    // A new recorder reports nothing recorded yet.
    values = fresh_serving_values(new_serving_metrics(kT0), kT0 + 1s);
    EXPECT_FLOAT_EQ(values.tokens_per_second, 0.0F);
    EXPECT_EQ(values.ttft_ms, -1.0);
    EXPECT_FALSE(values.serving_model);
}

// The device figures come from the sampler, the serving fields from the second argument and the
// endpoint from the third. Routing stays empty at this stage; the metrics tick adds it before the
// sample is put on the bus.
TEST(MetricsSample, DeviceFiguresWithTheServingValues) {
    FakeSampler sampler;
    const auto sample = metrics_sample(sampler, ServingValues{12.0F, 90.0, "chat", "p1"}, "http://10.0.0.2:8100");
    EXPECT_EQ(sample.cpu_usage, 12.5F);
    EXPECT_EQ(sample.tokens_per_second, 12.0F);
    EXPECT_EQ(sample.ttft_ms, 90.0);
    EXPECT_EQ(sample.serving_model, "chat");
    EXPECT_EQ(sample.serving_pipeline_id, "p1");
    EXPECT_EQ(sample.serving_endpoint, "http://10.0.0.2:8100");
    EXPECT_FALSE(sample.routing);
    // Empty serving values must also overwrite the sampler's "stale" model name. If they were
    // copied only when present, an idle device would go on reporting a model.
    EXPECT_FALSE(metrics_sample(sampler, ServingValues{}, std::nullopt).serving_model);
}

// In the first round, three signals remain: processor, memory headroom and free disk. The figures
// at -1 are unmeasured and left out, and so is a rate of 0 tokens per second, yet 0 GB of free
// disk is kept because a full disk is a real state that a rule may need to see.
TEST(RoutingSignalsTest, OnlyMeaningfulValues) {
    transport::MetricsSample s;
    s.cpu_usage = 55.5F;
    s.ram_headroom_gb = 3.25;
    s.temperature_celsius = -1;
    s.storage_available_gb = 0;
    s.gpu_usage = -1;
    s.tokens_per_second = 0;
    s.ttft_ms = -1;
    auto signals = routing_signals(s);
    EXPECT_EQ(signals.size(), 3u);
    EXPECT_EQ(signals.at("device.cpu_pct"), routing::Scalar(55.5));
    EXPECT_EQ(signals.at("device.ram_headroom_gb"), routing::Scalar(3.25));
    EXPECT_EQ(signals.at("device.disk_free_gb"), routing::Scalar(0.0));

    // The second round reuses the same sample with the missing figures filled in. GPU load and
    // time to first token are now 0 and do appear, which shows that the cut for them is below zero
    // and not at zero.
    s.temperature_celsius = 61.0F;
    s.gpu_usage = 0;
    s.power = "battery";
    s.tokens_per_second = 22.5F;
    s.ttft_ms = 0;
    s.cpu_usage = std::numeric_limits<float>::quiet_NaN();
    signals = routing_signals(s);
    EXPECT_FALSE(signals.contains("device.cpu_pct"));  // not a number: left out
    EXPECT_EQ(signals.at("device.temp_c"), routing::Scalar(61.0));
    EXPECT_EQ(signals.at("device.gpu_pct"), routing::Scalar(0.0));
    EXPECT_EQ(signals.at("device.power"), routing::Scalar(std::string("battery")));
    EXPECT_EQ(signals.at("llm.tok_s"), routing::Scalar(22.5));
    EXPECT_EQ(signals.at("llm.ttft_ms"), routing::Scalar(0.0));
}

// Sends a number, a NaN, a string and a bool through the same signal and checks how each is
// written in the report. NaN has no form in JSON and becomes null.
TEST(RoutingReport, RouterReportWritesTheTrippingValue) {
    struct Case {
        routing::Scalar value;
        json::Value written;
    };
    const std::vector<Case> cases{{routing::Scalar(81.5), json::Value(81.5)},
                                  {routing::Scalar(std::nan("")), json::Value(nullptr)},
                                  {routing::Scalar(std::string("battery")), json::Value("battery")},
                                  {routing::Scalar(true), json::Value(true)}};
    for (const auto& c : cases) {
        routing::RoutingPolicyDocument policy{.policy_id = "pol-1", .revision = "r7"};
        routing::Rule rule{.id = "rule-a", .name = "a"};
        // "Not equal to 0.0" holds for each of the four values, even those of another type, so one
        // rule trips in every case.
        rule.match.any.push_back(routing::Group{{routing::Condition{"device.temp_c", routing::Op::Ne, routing::Scalar(0.0)}}});
        policy.rules.push_back(rule);
        // A new router per case keeps the active rule of one case from carrying over into the
        // next.
        routing::Router router;
        ASSERT_TRUE(routing::install_routing_policy(router, policy));
        const RoutingSignals signals{{"device.temp_c", c.value}};
        // The rules must be evaluated before the report is taken, since that is what makes rule-a
        // active. The rule sets no hold time and is active after this single evaluation.
        routing::evaluate_routing_rules(router, kT0, signals);
        auto report = routing::report_routing_status(router, kT0, signals);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->policy_id, "pol-1");
        EXPECT_EQ(report->revision, "r7");
        EXPECT_FALSE(report->override_active);
        EXPECT_EQ(report->active_rule_id, "rule-a");
        ASSERT_TRUE(report->tripping);
        EXPECT_EQ(report->tripping->signal, "device.temp_c");
        EXPECT_EQ(report->tripping->value, c.written);
    }
}

// The entry for the device itself is dropped and the other two keep their order. The start is the
// wall time minus the entry's age: 1'700'000'000 less 200 s gives 1'699'999'800.
TEST(RoutingReport, FailingDestinationsLeaveOutTheDeviceAndDateTheFirstFailure) {
    const Clock::WallTime wall{std::chrono::seconds(1'700'000'000)};
    const std::vector<routing::FailingSnapshotEntry> entries{
        {routing::KeyDestination{"k1", "openai", "gpt"}, "r1", kT0 - 200s, routing::FailureClass::Auth},
        {routing::DeviceDestination{}, std::nullopt, kT0 - 190s, routing::FailureClass::Outage},
        {routing::PeerDestination{"dev-2", "llama", std::string("http://10.0.0.2:8100")}, std::nullopt, kT0 - 185s,
         routing::FailureClass::PeerModelNotOffered},
    };
    const auto failing = failing_destinations_for_status(entries, kT0, wall);
    ASSERT_EQ(failing.size(), 2u);
    EXPECT_EQ(json::to_compact_json(failing[0].destination), R"({"key_id":"k1","kind":"key","model":"gpt","provider":"openai"})");
    EXPECT_EQ(failing[0].rule_id, "r1");
    EXPECT_EQ(failing[0].failure_class, "auth");
    EXPECT_EQ(failing[0].since, 1'699'999'800u);
    // The peer's address is part of the entry but is not written to the status; only its device id
    // and model are.
    EXPECT_EQ(json::to_compact_json(failing[1].destination), R"({"device_id":"dev-2","kind":"peer","model":"llama"})");
    EXPECT_EQ(failing[1].failure_class, "peer_model_not_offered");
    EXPECT_FALSE(failing[1].rule_id);
}

// An instant has no date of its own, so its age relative to now is subtracted from the wall time:
// 90 s before 1'700'000'000 is 1'699'999'910.
TEST(InstantsOnTheWallClock, AgeIsTakenFromNow) {
    const Clock::WallTime wall{std::chrono::seconds(1'700'000'000)};
    EXPECT_EQ(unix_secs_of_instant(kT0 - 90s, kT0, wall), 1'699'999'910u);
    EXPECT_EQ(unix_secs_of_instant(kT0 + 90s, kT0, wall), 1'700'000'000u);  // ahead counts as now
    // 99 hours are 356'400 s, but this wall clock stands only 10 s after the epoch. The result
    // would be negative, which an unsigned count cannot hold, so there is none.
    EXPECT_FALSE(unix_secs_of_instant(kT0 - std::chrono::hours(99), kT0, Clock::WallTime{std::chrono::seconds(10)}));
}

// The flag chooses the advice in the message: true names the register command, false points to the
// app.
TEST(DeviceUnknown, WarningTellsHowToEnrolAgain) {
    LogCapture capture;
    warn_device_unknown(true);
    warn_device_unknown(false);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].target, "qelt_core::daemon::connection");
    EXPECT_EQ(events[0].message,
              "Control no longer knows this device; register it again with: quorvane register --registration-key <key>");
    EXPECT_EQ(events[1].message, "Control no longer knows this device; set it up again in the app");
}

// A missing interval and a zero both mean the default of 5 s, so a zero cannot make the metrics
// loop spin. Larger values are used as they are up to one hour, and 100000 is cut to 3600.
TEST(MetricsPeriod, FromTheTelemetryInterval) {
    EXPECT_EQ(metrics_period(std::nullopt), 5s);
    EXPECT_EQ(metrics_period(0), 5s);
    EXPECT_EQ(metrics_period(1), 1s);
    EXPECT_EQ(metrics_period(20), 20s);
    EXPECT_EQ(metrics_period(3600), 3600s);
    EXPECT_EQ(metrics_period(100000), 3600s);
}

// The alias "chat" is resolved to p1 for the key, while the record's model_id keeps the alias. The
// text fields hold "stats_only": the record carries figures about the completion, not its output.
TEST(ServingUsageRecord, LocalCompletionUnderItsPipelinesKey) {
    const auto desired = desired_with({{"p1", "chat"}});
    const std::optional<session::Session> session = session_for("dev-1");
    auto s = completion("chat", 42, 2.5);
    s.prompt_tokens = 7;
    s.prompt_length = 120;
    // This start is 22:13:20 UTC on 14 November 2023; adding the duration of 2.5 s gives the end
    // time 22:13:22.5 expected below.
    s.started_at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    const auto built = telemetry_publish_build(desired, session, s);
    ASSERT_TRUE(built);
    const transport::Transport keys{"dev-1", {}};
    EXPECT_EQ(built->first, *transport::build_model_results_key(keys, "p1"));
    const auto& r = built->second;
    EXPECT_EQ(r.model_id, "chat");
    EXPECT_EQ(r.model_type, "generation");
    EXPECT_EQ(r.sub_model_type, "text_generation");
    EXPECT_EQ(r.model_output_type, "text");
    EXPECT_EQ(r.model_output, "stats_only");
    EXPECT_EQ(r.model_output_confidence, 1.0F);
    EXPECT_EQ(r.model_output_start_time, "2023-11-14T22:13:20Z");
    EXPECT_EQ(r.model_output_end_time, "2023-11-14T22:13:22.5Z");
    EXPECT_EQ(r.model_output_duration, 2.5);
    EXPECT_EQ(json::to_compact_json(r.model_output_metadata),
              R"({"location":"local","prompt_length":120,"source":"serving_proxy","stream":false,)"
              R"("token_source":"usage","tokens_generated":42,"tokens_prompt":7})");
}

// A completion served elsewhere has no local pipeline, so its location takes the pipeline id's
// place in the key. That is why an empty desired state is enough here.
TEST(ServingUsageRecord, PeerAndCloudUseTheirLocationAsModelId) {
    const std::optional<session::Session> session = session_for("dev-1");
    auto s = completion("big-model", 10, 1.234, std::nullopt, "peer");
    s.stream = true;
    s.token_source = "delta_count";
    const auto built = telemetry_publish_build({}, session, s);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->first, *transport::build_model_results_key(transport::Transport{"dev-1", {}}, "peer"));
    // The duration is written with two decimals, so 1.234 becomes 1.23.
    EXPECT_EQ(built->second.model_output_duration, 1.23);
    // A missing prompt token count is written as null so that it is not mistaken for zero, while
    // the prompt length is a plain number and stays 0.
    EXPECT_EQ(json::to_compact_json(built->second.model_output_metadata),
              R"({"location":"peer","prompt_length":0,"source":"serving_proxy","stream":true,)"
              R"("token_source":"delta_count","tokens_generated":10,"tokens_prompt":null})");
}

// Each call breaks one precondition and must give no record: no session, an alias without a
// pipeline, an alias shared by p2 and p3, a duration that is not a number, an end time out of
// range, and a device id containing a separator and a wildcard.
TEST(ServingUsageRecord, NothingWithoutASessionAPipelineOrAWritableTime) {
    const auto desired = desired_with({{"p1", "chat"}, {"p2", "dup"}, {"p3", "dup"}});
    const std::optional<session::Session> session = session_for("dev-1");
    EXPECT_FALSE(telemetry_publish_build(desired, std::nullopt, completion("chat", 1, 1.0)));
    EXPECT_FALSE(telemetry_publish_build(desired, session, completion("unknown", 1, 1.0)));
    EXPECT_FALSE(telemetry_publish_build(desired, session, completion("dup", 1, 1.0)));
    EXPECT_FALSE(telemetry_publish_build(desired, session, completion("chat", 1, std::nan(""))));
    auto far = completion("chat", 1, 10.0);
    // The start lies one second before the largest time point, so adding the 10 s duration would
    // overflow. The builder has to notice this instead of writing a wrapped date.
    far.started_at = std::chrono::system_clock::time_point::max() - std::chrono::seconds(1);
    EXPECT_FALSE(telemetry_publish_build(desired, session, far));  // its end is beyond the clock
    // An id that would widen the key is refused by the key builder.
    EXPECT_FALSE(telemetry_publish_build({}, session_for("dev/*"), completion("m", 1, 1.0, std::nullopt, "cloud")));
}

// Trailing zeros of the fraction are dropped: 120 ms is written as .12, one nanosecond needs nine
// digits, and a whole second has no fraction at all. Times before the epoch count backwards
// correctly, so -1 s is the last second of 1969.
TEST(Rfc3339, FractionOnlyWhenThereIsOne) {
    using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;
    EXPECT_EQ(format_rfc3339_utc(Nanos(std::chrono::seconds(0))), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339_utc(Nanos(std::chrono::nanoseconds(1'700'000'000'000'000'001))),
              "2023-11-14T22:13:20.000000001Z");
    EXPECT_EQ(format_rfc3339_utc(Nanos(std::chrono::milliseconds(1'700'000'000'120))), "2023-11-14T22:13:20.12Z");
    EXPECT_EQ(format_rfc3339_utc(Nanos(std::chrono::seconds(-1))), "1969-12-31T23:59:59Z");
}
