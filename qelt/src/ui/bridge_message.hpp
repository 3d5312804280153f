#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

// A page's message on the web-view bridge, before any command runs: the JSON text
// {"command": name, "args": {...}} the page script sends.
namespace quorvane::ui {

struct BridgeCall {
    std::string command;
    qelt_core::json::Value args;  // an empty object when the message has none
};

// The call the message asks for; "invalid bridge message" for anything that is not a JSON
// object with a string "command".
std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text);

}  // namespace quorvane::ui
