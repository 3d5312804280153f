/*
 * Turns the text of a page message into a command name and its arguments, without checking that
 * such a command exists.
 */
#include "ui/bridge_message.hpp"

#include "json/json.hpp"

namespace quorvane::ui {

namespace json = qelt_core::json;

std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text) {
    auto call = json::parse_json(text);
    const json::Object* object = call ? call->as_object() : nullptr;
    const json::Value* name = object ? object->find("command") : nullptr;
    if (!name || !name->as_string()) return std::unexpected(std::string("invalid bridge message"));
    BridgeCall read{*name->as_string(), json::Value(json::Object{})};
    // A given "args" may be of any JSON type: {"command": "status", "args": 5} yields 5.
    if (const auto* given = object->find("args")) read.args = *given;
    return read;
}

}  // namespace quorvane::ui
