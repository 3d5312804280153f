/*
 * Checks how the text of a page's message becomes a command name and an arguments value, and that
 * other text is refused with one fixed error.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "ui/bridge_message.hpp"

namespace {

using quorvane::ui::read_bridge_message;

TEST(BridgeMessage, AnObjectWithACommandNameIsACallAndAnythingElseIsRefused) {
    struct Case {
        const char* text;
        const char* command;  // none: refused
        const char* args;
    };
    // Absent args become an empty object, while args of another kind, such as [1], pass through
    // for the command to judge. A command that is not a string, a top-level array and cut-off JSON
    // are refused.
    const Case cases[] = {
        {R"({"command":"request_deploy","args":{"modelId":"m1"}})", "request_deploy", R"({"modelId":"m1"})"},
        {R"({"command":"status"})", "status", "{}"},
        {R"({"args":[1],"command":"x"})", "x", "[1]"},
        {R"({"command":7})", nullptr, nullptr},
        {R"({"args":{}})", nullptr, nullptr},
        {R"(["status"])", nullptr, nullptr},
        {R"({"command":"status")", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto call = read_bridge_message(c.text);
        if (!c.command) {
            ASSERT_FALSE(call) << c.text;
            EXPECT_EQ(call.error(), "invalid bridge message");
            continue;
        }
        ASSERT_TRUE(call) << c.text;
        EXPECT_EQ(call->command, c.command);
        EXPECT_EQ(qelt_core::json::to_compact_json(call->args), c.args) << c.text;
    }
}

}  // namespace
