/*
 * Checks how a control command's JSON becomes a typed command, an optional id and a display text,
 * or an error that names the fault. There are two ways in: `control_command_decode` takes a parsed
 * value, and `control_command_decode_text` takes the bytes and may decline to answer. The value
 * path is the reference: its results and refusals are pinned first, then the last test runs the
 * byte path over a table and compares each answer it gives with the value path's.
 */
#include "commands/command_decode.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/env_guard.hpp"

namespace {

using namespace qelt_core::commands;

// Text that does not parse is recorded as a failure, and a default value is decoded in its place,
// so the helper never dereferences an empty result.
DecodedCommand decode(std::string_view text) {
    auto value = qelt_core::json::parse_json(text);
    EXPECT_TRUE(value) << text;
    return control_command_decode(value ? *value : qelt_core::json::Value());
}

TEST(CommandDecode, EveryTypeDecodesAndDisplays) {
    qelt_test::EnvGuard env;
    // This port is used when START_SERVING names none: the row with port 8300 displays 8300, the
    // row without one displays 9100. That row also shows the default name, 'quorvane-model'.
    env.set("QELT_SERVE_PORT", "9100");
    const std::vector<std::pair<std::string, std::string>> table = {
        {R"({"id":"c1","type":"DEPLOY_MODEL","pipeline_id":"p","model_name":"m.gguf","config":{"kind":"language_model","pipeline_id":"p","model_name":"m.gguf"}})",
         "deploy m.gguf (p)"},
        {R"({"type":"CANCEL_DEPLOY","pipeline_id":"p"})", "cancel deploy p"},
        {R"({"type":"START_MODEL","pipeline_id":"p","config":{"kind":"image_classifier","pipeline_id":"p","model_name":"c"}})",
         "start model p"},
        {R"({"type":"START_MODEL_INFERENCE","pipeline_id":"p"})", "start inference p"},
        {R"({"type":"STOP_MODEL_INFERENCE","pipeline_id":"p"})", "stop inference p"},
        {R"({"type":"START_SERVING","pipeline_id":"p","port":8300,"host":"0.0.0.0","model_display_name":"chat"})",
         "start serving 'chat' on port 8300 (p)"},
        {R"({"type":"START_SERVING","pipeline_id":"p"})", "start serving 'quorvane-model' on port 9100 (p)"},
        {R"({"type":"STOP_SERVING","pipeline_id":"p"})", "stop serving p"},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p","force_stop":true,"filename_on_server":"m","file_extension":".gguf"})",
         "uninstall p"},
        {R"({"type":"UPDATE_PIPELINE","pipeline_id":"p","config":{"kind":"audio_classifier","pipeline_id":"p","model_name":"y"}})",
         "update pipeline p"},
        {R"({"type":"STATUS"})", "status requested"},
        {R"({"type":"UPDATE_AGENT"})", "agent update requested"},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":null})", "agent config update requested"},
    };
    for (const auto& [text, display] : table) {
        SCOPED_TRACE(text);
        auto decoded = decode(text);
        // The fatal check guards the dereference on the next line. The error text is only read
        // when the check fails, as gtest evaluates the streamed message just then.
        ASSERT_TRUE(decoded.command) << decoded.command.error().text();
        EXPECT_EQ(format_control_command(*decoded.command), display);
    }
}

TEST(CommandDecode, FieldsOfTheDecodedCommand) {
    auto deploy = decode(R"({"id":"c1","type":"UNINSTALL_MODEL","pipeline_id":"p","filename_on_server":"m"})");
    EXPECT_EQ(deploy.id, "c1");
    ASSERT_TRUE(deploy.command);
    // Optional arguments that were left out have fixed meanings: no extension, and `force_stop`
    // false.
    EXPECT_EQ(std::get<command::Uninstall>(*deploy.command),
              (command::Uninstall{"p", std::string("m"), std::nullopt, false}));

    auto config = decode(R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"a":[1]}})");
    ASSERT_TRUE(config.command);
    // The configuration is carried along as plain JSON, so its contents are not judged at this
    // stage; an unknown key such as "a" passes.
    EXPECT_EQ(std::get<command::UpdateAgentConfig>(*config.command).agent_config,
              *qelt_core::json::parse_json(R"({"a":[1]})"));
}

TEST(CommandDecode, RefusalsKeepTheIdWhenThereIsOne) {
    struct Case {
        std::string text;
        // Only a string counts as an id: "c2" is kept, the number 42 gives none, and an array has
        // no place for one. Keeping the id on a refusal lets the caller tie the error to the
        // command.
        std::optional<std::string> id;
        std::string error;
    };
    // A `type` that is not a string is reported like an absent one, so 7 gives "missing type".
    // Names are case sensitive: "status" is an unknown type although "STATUS" exists.
    const std::vector<Case> table = {
        {R"([{"type":"STATUS"}])", std::nullopt, "invalid command: not an object"},
        {R"({"id":"c2"})", "c2", "invalid command: missing type"},
        {R"({"id":"c3","type":7})", "c3", "invalid command: missing type"},
        {R"({"id":42,"type":"REBOOT"})", std::nullopt, "invalid command: unknown type REBOOT"},
        {R"({"id":"c4","type":"status"})", "c4", "invalid command: unknown type status"},
        {R"({"id":"c5","type":"STOP_SERVING"})", "c5", "invalid command: missing field `pipeline_id`"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.text);
        auto decoded = decode(c.text);
        EXPECT_EQ(decoded.id, c.id);
        ASSERT_FALSE(decoded.command);
        EXPECT_EQ(decoded.command.error().kind(), qelt_core::ErrorKind::InvalidCommand);
        EXPECT_EQ(decoded.command.error().text(), c.error);
    }
    // A key that the type's arguments do not have fails the whole command.
    auto extra = decode(R"({"id":"c6","type":"STATUS","pipeline_id":"p"})");
    ASSERT_FALSE(extra.command);
    // Only the start of the message is fixed, so the text after the field name may change freely.
    EXPECT_TRUE(extra.command.error().text().starts_with("invalid command: unknown field `pipeline_id`"))
        << extra.command.error().text();
}

// Decoding straight from the bytes is a shortcut of the value path: where it answers, it gives
// what the parsed value gives, and it leaves every fault and every placeholder to that path.
TEST(CommandDecode, TheBytesDecodeAsTheirParsedValue) {
    // Both paths read the serving defaults from the environment, so fixed values keep the
    // START_SERVING row without port and host from depending on the machine.
    qelt_test::EnvGuard env;
    env.set("QELT_SERVE_PORT", "9100");
    env.set("QELT_SERVE_HOST", "10.1.2.3");
    struct Case {
        std::string text;
        bool straight;  // decoded without the value
    };
    // The brackets nest 130 levels deep. The byte path must decline such input both under a known
    // key and under an unknown one.
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    const std::vector<Case> table = {
        {R"({"id":"c1","type":"DEPLOY_MODEL","pipeline_id":"p","model_name":"m.gguf","config":{"kind":"language_model","pipeline_id":"p","model_name":"m.gguf","serving":{"alias":"a"}}})",
         true},
        {R"( {"config":{"model_name":"c","pipeline_id":"p","kind":"image_classifier"},"type":"START_MODEL","pipeline_id":"p"} )",
         true},
        {R"({"type":"UPDATE_PIPELINE","pipeline_id":"p","config":{"kind":"audio_classifier","pipeline_id":"p","model_name":"y"}})",
         true},
        {R"({"pipeline_id":"p","type":"CANCEL_DEPLOY","id":7})", true},
        {R"({"type":"START_MODEL_INFERENCE","pipeline_id":"p"})", true},
        {R"({"type":"STOP_MODEL_INFERENCE","pipeline_id":"p","id":null})", true},
        {R"({"type":"STOP_SERVING","pipeline_id":"p"})", true},
        {R"({"type":"START_SERVING","pipeline_id":"p"})", true},
        {R"({"type":"START_SERVING","pipeline_id":"p","port":8300,"host":"0.0.0.0","model_display_name":"chat"})", true},
        {R"({"type":"UNINSTALL_MODEL","pipeline_id":"p","force_stop":true,"filename_on_server":"m","file_extension":null})",
         true},
        {R"({"id":"c2","type":"STATUS"})", true},
        {R"({"type":"UPDATE_AGENT","id":{"n":[1]}})", true},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":{"b":1,"a":[true,null],"b":2}})", true},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":null})", true},
        // Left to the value: faults, repeats the value folds, placeholders, other top levels.
        {R"({"type":"STATUS","type":"STATUS"})", false},
        {R"({"id":"c3","type":"STATUS","pipeline_id":"p"})", false},
        {R"({"id":"c4","type":"STOP_SERVING"})", false},
        {R"({"id":"c5","type":"status"})", false},
        {R"({"id":"c6","type":7})", false},
        {R"({"id":"c7"})", false},
        {R"({"type":"START_SERVING","pipeline_id":"p","port":70000})", false},
        {R"({"type":"START_MODEL","pipeline_id":"p","config":{"kind":"nope"}})", false},
        {R"({"type":"START_MODEL","pipeline_id":"p","config":{"kind":"image_classifier","pipeline_id":"p","model_name":"a","model_name":"b"}})",
         false},
        {R"({"type":"UPDATE_AGENT_CONFIG","agent_config":)" + deep + "}", false},
        {R"({"type":"STATUS","extra":)" + deep + "}", false},
        {R"({"type":"STOP_SERVING","pipeline_id":"${identity.device_id}"})", false},
        {R"({"type":"STOP_SERVING","pipeline_id":"\u0024{identity.device_id}"})", false},
        {R"([{"type":"STATUS"}])", false},
        {R"({"type":"STATUS"} x)", false},
        {"", false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.text);
        auto straight = control_command_decode_text(c.text);
        // An empty result means "not decided here", which is different from an error inside a
        // result.
        ASSERT_EQ(straight.has_value(), c.straight);
        // For a declined row the refusal to answer is all there is to check; some of these texts
        // do not even parse.
        if (!straight) continue;
        auto parsed = qelt_core::json::parse_json(c.text);
        ASSERT_TRUE(parsed);
        auto through_value = control_command_decode(*parsed);
        ASSERT_TRUE(through_value.command) << through_value.command.error().text();
        // Where the byte path answers, it holds a command and not an error, as faults belong to
        // the value path.
        ASSERT_TRUE(straight->command);
        // The ids are compared too, which covers the rows where the id is a number, null or an
        // object.
        EXPECT_EQ(straight->id, through_value.id);
        EXPECT_EQ(*straight->command, *through_value.command);
    }
}

}  // namespace
