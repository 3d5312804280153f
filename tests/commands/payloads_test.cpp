/*
 * Checks how JSON command payloads become typed records, and that each refused payload gives the
 * exact error text expected. Refusals are kept in tables: a payload goes through a reader, the
 * error text is stored in the row, and a loop then compares it with the expected text. Payloads
 * that read are checked field by field or as whole records. The last two tests cover the serving
 * defaults, which depend on environment variables, so those variables must be set before the
 * reader is called.
 */
#include <gtest/gtest.h>

#include "commands/payloads.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/read_helpers.hpp"

namespace {

using namespace qelt_core::commands;
using qelt_core::ErrorKind;
using records_test::parsed;

// The record type is deduced from the reader passed in, so one helper serves every payload reader.
// A payload that reads gives "<read>", which matches no expected error, so the row fails with a
// clear difference and the rest of the table still runs. The kind check uses EXPECT because ASSERT
// cannot return from a function that gives back a string.
template <typename T>
std::string payload_error(qelt_core::Result<T> (*reader)(qelt_core::json::Value), std::string_view text) {
    auto record = reader(parsed(text));
    if (record) return "<read>";
    EXPECT_EQ(record.error().kind(), ErrorKind::InvalidCommand);
    return record.error().text();
}

// The wording of the hint depends on how many keys the record has: "there are no fields" for none,
// the bare name for one, "or" between two, and "expected one of" with a comma list from three
// upwards.
TEST(CommandPayloads, UnknownKeysAreRefusedWithTheRecordsKeyList) {
    struct Case {
        std::string error;
        std::string_view expected;
    };
    // The readers run while this array is being initialised, so every payload has been read before
    // the loop compares the first row.
    const Case cases[] = {
        {payload_error(parse_empty_payload, R"({"verbose":true})"),
         "invalid command: unknown field `verbose`, there are no fields"},
        {payload_error(parse_pipeline_only_payload, R"({"payload":{"pipeline_id":"p"}})"),
         "invalid command: unknown field `payload`, expected `pipeline_id`"},
        {payload_error(parse_agent_config_only_payload, R"({"agent_config":{},"routing":{}})"),
         "invalid command: unknown field `routing`, expected `agent_config`"},
        {payload_error(parse_pipeline_with_config_payload, R"({"pipeline_id":"p","x":1})"),
         "invalid command: unknown field `x`, expected `pipeline_id` or `config`"},
        {payload_error(parse_deploy_model_payload, R"({"a":1})"),
         "invalid command: unknown field `a`, expected one of `pipeline_id`, `model_name`, `config`"},
        {payload_error(parse_uninstall_model_payload, R"({"pipeline_id":"p","force":true})"),
         "invalid command: unknown field `force`, expected one of `pipeline_id`, `force_stop`, `filename_on_server`, "
         "`file_extension`"},
        // Keys are met in byte order: `area` comes before the ill-typed `host`, `pipeline_id`
        // before the unknown `zone`.
        {payload_error(parse_start_serving_payload, R"({"host":5,"pipeline_id":"p","area":1})"),
         "invalid command: unknown field `area`, expected one of `pipeline_id`, `port`, `host`, "
         "`model_display_name`"},
        {payload_error(parse_start_serving_payload, R"({"zone":1,"pipeline_id":1})"),
         "invalid command: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

// An absent key, a value of the wrong JSON type and a number outside the range have separate
// messages. For a port, 65536 and -1 are integers that do not fit a u16 and give "invalid value",
// while 8100.0, a string and null give "invalid type".
TEST(CommandPayloads, MissingAndIllTypedKeys) {
    struct Case {
        std::string error;
        std::string_view expected;
    };
    // The config holding just a pipeline_id lacks a model name too, yet the missing `kind` is what
    // gets reported. An explicit null does not stand for an absent key here: force_stop, port,
    // host and model_display_name all refuse it, although each may be left out.
    const Case cases[] = {
        {payload_error(parse_pipeline_only_payload, "{}"), "invalid command: missing field `pipeline_id`"},
        {payload_error(parse_deploy_model_payload, R"({"pipeline_id":"p","model_name":"m"})"),
         "invalid command: missing field `config`"},
        {payload_error(parse_deploy_model_payload, R"({"pipeline_id":"p","model_name":"m","config":{"pipeline_id":"p"}})"),
         "invalid command: missing field `kind`"},
        {payload_error(parse_deploy_model_payload,
                       R"({"pipeline_id":"p","model_name":"m","config":{"kind":2,"pipeline_id":"p","model_name":"m"}})"),
         "invalid command: invalid type: integer `2`, expected variant identifier"},
        {payload_error(parse_agent_config_only_payload, "{}"), "invalid command: missing field `agent_config`"},
        {payload_error(parse_uninstall_model_payload, R"({"pipeline_id":"p","force_stop":null})"),
         "invalid command: invalid type: null, expected a boolean"},
        {payload_error(parse_start_serving_payload, R"({"pipeline_id":"p","port":null})"),
         "invalid command: invalid type: null, expected u16"},
        {payload_error(parse_start_serving_payload, R"({"pipeline_id":"p","host":null})"),
         "invalid command: invalid type: null, expected a string"},
        {payload_error(parse_start_serving_payload, R"({"pipeline_id":"p","model_display_name":null})"),
         "invalid command: invalid type: null, expected a string"},
        {payload_error(parse_start_serving_payload, R"({"pipeline_id":"p","port":65536})"),
         "invalid command: invalid value: integer `65536`, expected u16"},
        {payload_error(parse_start_serving_payload, R"({"pipeline_id":"p","port":-1})"),
         "invalid command: invalid value: integer `-1`, expected u16"},
        {payload_error(parse_start_serving_payload, R"({"pipeline_id":"p","port":8100.0})"),
         "invalid command: invalid type: floating point `8100.0`, expected u16"},
        {payload_error(parse_start_serving_payload, R"({"pipeline_id":"p","port":"8100"})"),
         "invalid command: invalid type: string \"8100\", expected u16"},
        {payload_error(parse_empty_payload, "5"), "invalid command: invalid type: integer `5`, expected struct Empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(CommandPayloads, RecordsThatRead) {
    auto status = parse_empty_payload(parsed("{}"));
    EXPECT_TRUE(status);

    // For agent_config null is a value like any other and is kept as JSON null. Leaving the key
    // out is an error instead.
    auto config = parse_agent_config_only_payload(parsed(R"({"agent_config":null})"));
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->agent_config.is_null());
    auto nested = parse_agent_config_only_payload(parsed(R"({"agent_config":{"telemetry":{"interval_seconds":10}}})"));
    ASSERT_TRUE(nested);
    ASSERT_NE(nested->agent_config.pointer("/telemetry/interval_seconds"), nullptr);

    // An absent force_stop reads as false. A null file_extension reads the same as an absent one,
    // unlike the null force_stop that is refused.
    auto uninstall = parse_uninstall_model_payload(parsed(R"({"pipeline_id":"p","file_extension":null})"));
    ASSERT_TRUE(uninstall);
    EXPECT_EQ(*uninstall, (UninstallModel{"p", false, std::nullopt, std::nullopt}));

    auto deploy = parse_deploy_model_payload(parsed(R"({"pipeline_id":"p","model_name":"m.gguf",
        "config":{"kind":"language_model","pipeline_id":"p","model_name":"m.gguf","serving":{"alias":"m"}}})"));
    ASSERT_TRUE(deploy) << deploy.error().text();
    EXPECT_EQ(deploy->config.pipeline_id(), "p");

    // The config may also be an array: the kind comes first and the fields follow by position, so
    // this one equals an ImageClassifier with pipeline "p" and model "m.tflite".
    auto start = parse_pipeline_with_config_payload(
        parsed(R"({"pipeline_id":"p","config":["image_classifier","p","m.tflite"]})"));
    ASSERT_TRUE(start) << start.error().text();
    EXPECT_EQ(start->config, qelt_core::desired::Pipeline(qelt_core::desired::ImageClassifier{"p", "m.tflite"}));
}

TEST(CommandPayloads, StartServingDefaultsComeFromTheEnvironmentAtEachRead) {
    struct Case {
        std::optional<std::string> port_env;
        std::optional<std::string> host_env;
        std::uint16_t port;
        std::string_view host;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 8100, "127.0.0.1"},
        {"9000", std::nullopt, 9000, "127.0.0.1"},
        {"x", "0.0.0.0", 8100, "0.0.0.0"},
        {"", "", 8100, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        qelt_test::EnvGuard env;
        // Both variables are put before every read, nullopt included, so that no row depends on
        // the values of the row before.
        env.put("QELT_SERVE_PORT", c.port_env).put("QELT_SERVE_HOST", c.host_env);
        auto serving = parse_start_serving_payload(parsed(R"({"pipeline_id":"p"})"));
        ASSERT_TRUE(serving);
        EXPECT_EQ(serving->port, c.port);
        EXPECT_EQ(serving->host, c.host);
        EXPECT_EQ(serving->model_display_name, "quorvane-model");
    }

    // Values in the payload win over the environment: the port stays 65535, the largest u16,
    // although the variable says 9000.
    qelt_test::EnvGuard env;
    env.set("QELT_SERVE_PORT", "9000");
    auto given = parse_start_serving_payload(
        parsed(R"({"pipeline_id":"p","port":65535,"host":"h","model_display_name":"chat"})"));
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, (StartServing{"p", 65535, "h", "chat"}));
}

TEST(CommandPayloads, AnInvalidServePortSettingWarnsOnlyWhenTheDefaultIsNeeded) {
    qelt_test::EnvGuard env;
    env.set("QELT_SERVE_PORT", "80a");
    // The capture has to exist before the first read. The final count covers both reads, so a
    // single warning means the read with its own port added none.
    qelt_test::LogCapture capture;
    ASSERT_TRUE(parse_start_serving_payload(parsed(R"({"pipeline_id":"p","port":1})")));
    EXPECT_TRUE(capture.with_message("invalid port override, using default").empty());
    ASSERT_TRUE(parse_start_serving_payload(parsed(R"({"pipeline_id":"p"})")));
    EXPECT_EQ(capture.with_message("invalid port override, using default").size(), 1u);
}

}  // namespace
