/*
 * Pins the exact JSON text of the messages sent on the bus. Whole strings are compared, so a
 * renamed, reordered or reformatted key fails the test. The helper written() produces the text in
 * two ways and requires them to agree. The cases also fix how absent values appear: some messages
 * leave the key out, others write null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "transport/messages.hpp"

namespace {

namespace json = qelt_core::json;
using namespace qelt_core::transport;

// Runs the given writer on an empty string and compares the result with bus_payload(), so the two
// ways of serialising cannot drift apart unnoticed. A mismatch is reported, but the writer's text
// is still returned for the caller's own comparison.
template <typename Message, typename Writer>
std::string written(const Message& message, Writer writer) {
    std::string out;
    writer(message, out);
    EXPECT_EQ(out, bus_payload(message));
    return out;
}

// The common starting point for the metrics tests. The serving and routing fields stay unset, so
// that a test can show them absent or fill them in.
MetricsSample sample() {
    MetricsSample m;
    m.timestamp = 1700000000.25;
    m.cpu_usage = 12.5f;
    m.ram_usage = 40.0f;
    m.ram_headroom_gb = 7.81;
    m.storage_available_gb = 120.5;
    m.temperature_celsius = -1.0f;
    m.gpu_usage = -1.0f;
    // This has no exact binary form. Widened to double it would print as 0.10000000149011612; the
    // expected 0.1 requires the writer to format it as a float.
    m.battery_percent = 0.1f;
    m.power = "mains";
    m.tokens_per_second = 0.0f;
    m.ttft_ms = -1.0;
    return m;
}

TEST(BusMessages, LifecycleAndCommandResult) {
    EXPECT_EQ(written(LifecycleMessage{"online", "2.0.0"}, write_lifecycle_message),
              R"({"status":"online","agent_version":"2.0.0"})");
    // The input ends in a real newline, while the expected text is a raw string, so its \n is a
    // backslash and an n: the escaped form.
    EXPECT_EQ(written(CommandResult{"failed", "pipeline pl-1 is serving; retry with force_stop\n"}, write_command_result),
              R"({"status":"failed","output":"pipeline pl-1 is serving; retry with force_stop\n"})");
}

TEST(BusMessages, ModelStatusLeavesOutEveryAbsentKey) {
    EXPECT_EQ(written(ModelStatusMessage{}, write_model_status_message), "{}");
    EXPECT_EQ(written(ModelStatusMessage{.installed = true}, write_model_status_message), R"({"installed":true})");
    EXPECT_EQ(written(ModelStatusMessage{.serving_port = 8100}, write_model_status_message), R"({"serving_port":8100})");
    // Filled by position, so this case also depends on the order in which the fields are declared.
    EXPECT_EQ(written(ModelStatusMessage{true, true, true, 1, 1, 8003}, write_model_status_message),
              R"({"installed":true,"running":true,"serving":true,"pid":1,"serving_pid":1,"serving_port":8003})");
    // A false value is still a value and is written; only unset fields are left out.
    EXPECT_EQ(written(ModelStatusMessage{.installed = false, .serving = false}, write_model_status_message),
              R"({"installed":false,"serving":false})");
}

TEST(BusMessages, DeployProgressWritesItsStageByName) {
    EXPECT_EQ(written(DeployProgressMessage{DeployStage::Downloading, 42, 420, 1000}, write_deploy_progress_message),
              R"({"stage":"downloading","progress_pct":42,"bytes_done":420,"total_bytes":1000})");
    const std::pair<DeployStage, std::string_view> stages[] = {{DeployStage::Downloading, "downloading"},
                                                               {DeployStage::Completed, "completed"},
                                                               {DeployStage::Cancelled, "cancelled"}};
    for (const auto& [stage, name] : stages) {
        // The name function and the JSON conversion are checked side by side, so both must give
        // the same word for a stage.
        EXPECT_EQ(deploy_stage_name(stage), name);
        EXPECT_EQ(json::to_compact_json(json::to_json_value(stage)), "\"" + std::string(name) + "\"");
    }
}

TEST(BusMessages, MetricsSampleGolden) {
    // Unset fields appear here as null and are not dropped, unlike in the model status. Whole
    // numbers keep their ".0", as in 40.0.
    EXPECT_EQ(written(sample(), write_metrics_sample),
              R"({"timestamp":1700000000.25,"cpu_usage":12.5,"ram_usage":40.0,"ram_headroom_gb":7.81,)"
              R"("storage_available_gb":120.5,"temperature_celsius":-1.0,"gpu_usage":-1.0,"battery_percent":0.1,)"
              R"("power":"mains","tokens_per_second":0.0,"ttft_ms":-1.0,"serving_model":null,)"
              R"("serving_pipeline_id":null,"serving_endpoint":null,"routing":null})");
}

// JSON has no notation for NaN or infinity, so writing them as they are would make the whole
// message unreadable. One float and one double field cover both types.
TEST(BusMessages, MetricsSampleWritesNonFiniteFloatsAsNull) {
    MetricsSample m = sample();
    m.cpu_usage = std::numeric_limits<float>::quiet_NaN();
    m.ram_headroom_gb = std::numeric_limits<double>::infinity();
    m.serving_model = "qwen";
    m.serving_pipeline_id = "pl-1";
    m.serving_endpoint = "http://[fe80::1]:8100";
    // Seven values go in but six keys come out: the empty last one leaves no trace in the text,
    // while the three unset ones before it are written as null.
    m.routing = qelt_core::routing::RoutingStatusReport{"p", "3", false, std::nullopt, std::nullopt, std::nullopt, {}};
    EXPECT_EQ(written(m, write_metrics_sample),
              R"({"timestamp":1700000000.25,"cpu_usage":null,"ram_usage":40.0,"ram_headroom_gb":null,)"
              R"("storage_available_gb":120.5,"temperature_celsius":-1.0,"gpu_usage":-1.0,"battery_percent":0.1,)"
              R"("power":"mains","tokens_per_second":0.0,"ttft_ms":-1.0,"serving_model":"qwen",)"
              R"("serving_pipeline_id":"pl-1","serving_endpoint":"http://[fe80::1]:8100",)"
              R"("routing":{"policy_id":"p","revision":"3","override_active":false,"active_rule_id":null,)"
              R"("tripping":null,"last_placement":null}})");
}

TEST(BusMessages, ModelResultWritesItsMetadataAsGiven) {
    ModelResult detection{"m-1",
                          "classification",
                          "image_classification",
                          "text",
                          "tabby cat",
                          0.8765f,
                          "2024-01-01T00:00:00Z",
                          "2024-01-01T00:00:01.5Z",
                          1.5,
                          json::Object{{"source", "live_camera"}}};
    EXPECT_EQ(written(detection, write_model_result),
              R"({"model_id":"m-1","model_type":"classification","sub_model_type":"image_classification",)"
              R"("model_output_type":"text","model_output":"tabby cat","model_output_confidence":0.8765,)"
              R"("model_output_start_time":"2024-01-01T00:00:00Z","model_output_end_time":"2024-01-01T00:00:01.5Z",)"
              R"("model_output_duration":1.5,"model_output_metadata":{"source":"live_camera"}})");
    // The metadata may be any JSON value, not just an object, so the same message is written again
    // with an array and then with a bare number.
    detection.model_output_metadata = json::Value::Array{1, "x"};
    // The closing brace in the searched text also pins the metadata as the last key.
    EXPECT_NE(bus_payload(detection).find(R"("model_output_metadata":[1,"x"]})"), std::string::npos);
    detection.model_output_metadata = json::Value(7);
    EXPECT_NE(bus_payload(detection).find(R"("model_output_metadata":7})"), std::string::npos);
}

TEST(BusMessages, LogMessageAndModelTestResult) {
    // The quotes inside the message must come out escaped, or they would end the JSON string
    // early.
    EXPECT_EQ(written(LogMessage{"download failed model=m error=\"x\"", "warning", "deployment"}, write_log_message),
              R"({"message":"download failed model=m error=\"x\"","severity":"warning","category":"deployment"})");
    // A missing rate is written as null, so the key is there whether or not a rate was measured.
    EXPECT_EQ(written(ModelTestResult{0.5, std::nullopt}, write_model_test_result),
              R"({"seconds":0.5,"tokens_per_second":null})");
    EXPECT_EQ(written(ModelTestResult{2.0, 31.25}, write_model_test_result), R"({"seconds":2.0,"tokens_per_second":31.25})");
}

}  // namespace
