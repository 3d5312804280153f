// Arbitrary bytes as a message a page of the desktop shell posts on the web-view bridge: the
// reader answers the command and its arguments or "invalid bridge message", and never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"
#include "ui/bridge_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto call = quorvane::ui::read_bridge_message(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!call) return 0;
    (void)qelt_core::json::to_compact_json(call->args);
    return 0;
}
